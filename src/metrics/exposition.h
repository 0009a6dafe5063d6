// The exposition handler of the metrics path: gathers the registry, negotiates format and content
// coding from Accept and Accept-Encoding, and writes the families.
//
// Thread-safety: may run on any number of threads at once.
#pragma once

#include "http/message.h"
#include "metrics/registry.h"

namespace qm::metrics {

// Answers one scrape: 200 with the exposition, or 500 with the plain-text error reply when the
// gather fails.
void ServeExposition(const MetricsRegistry& registry, const http::Request& request,
                     http::Response& response);

}  // namespace qm::metrics
