// The protocol-buffer expositions of the Prometheus client data model (io.prometheus.client):
// length-delimited binary messages, the text form and the compact one-line text form. The few
// messages of the model are written here directly, field by field in field-number order as the
// protocol-buffer library writes them, so that the service needs no protocol-buffer runtime.
//
// Thread-safety: pure functions.
#pragma once

#include <prometheus/metric_family.h>

#include <string>

#include "error/error.h"

namespace qm::exposition {

// Appends the message's size as a base-128 varint, then the message: the name, help and type,
// then each sample with its labels, the value part of the family's type, and its timestamp when
// set (non-zero).
qm::Error EncodeDelimited(const prometheus::MetricFamily& family, std::string& out);

// Appends the message in protocol-buffer text form (one field per line, nested messages indented
// by two spaces) and a line feed.
qm::Error EncodeProtoText(const prometheus::MetricFamily& family, std::string& out);

// Appends the message in compact text form on one line, and a line feed.
qm::Error EncodeCompactText(const prometheus::MetricFamily& family, std::string& out);

}  // namespace qm::exposition
