// The protocol-buffer expositions of the Prometheus client data model (io.prometheus.client):
// length-delimited binary messages, the text form and the compact one-line text form.
//
// Thread-safety: pure functions.
#pragma once

#include <prometheus/metric_family.h>

#include <string>

#include "proto/metrics.pb.h"
#include "util/error.h"

namespace qm::metrics {

// The family as a data-model message: each sample with its labels, the value part of the
// family's type, and its timestamp when set (non-zero).
io::prometheus::client::MetricFamily ToProto(const prometheus::MetricFamily& family);

// Appends the message's size as a base-128 varint, then the message.
qm::Error EncodeDelimited(const prometheus::MetricFamily& family, std::string& out);

// Appends the message in protocol-buffer text form (one field per line) and a line feed.
qm::Error EncodeProtoText(const prometheus::MetricFamily& family, std::string& out);

// Appends the message in compact text form on one line, and a line feed.
qm::Error EncodeCompactText(const prometheus::MetricFamily& family, std::string& out);

}  // namespace qm::metrics
