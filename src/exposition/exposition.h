// The exposition handler of the metrics path: gathers the registry for the scrape, negotiates
// format and content coding from Accept and Accept-Encoding, and writes the families.
//
// Thread-safety: may run on any number of threads at once.
#pragma once

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "error/error.h"
#include "exposition/format_negotiation.h"
#include "http/message.h"
#include "metrics/registry.h"
#include "metrics/scrape.h"

namespace qm::exposition {

// Answers one scrape: 200 with the exposition, or 500 with the plain-text error reply when the
// gather fails (uncompressed, whatever the client accepts). Content-Type names the negotiated
// format and escaping scheme; Content-Encoding is set only when the body is compressed. When
// encoding or compressing fails, the response is marked to be dropped with its connection.
void ServeExposition(const metrics::Registry& registry, const Scrape& scrape,
                     const http::Request& request, http::Response& response);

// The same for the outcome of a gather already made (metrics::Gather or GatherWithoutWaiting).
void ServeExposition(const Result<std::vector<prometheus::MetricFamily>>& gathered,
                     const http::Request& request, http::Response& response);

// Appends the families one after the other in the given format.
qm::Error EncodeFamilies(Format format, const std::vector<prometheus::MetricFamily>& families,
                         std::string& out);

}  // namespace qm::exposition
