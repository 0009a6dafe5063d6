// The Prometheus text exposition format, version 0.0.4: a HELP and a TYPE line per family, then
// one line per series.
//
// Thread-safety: pure functions.
#pragma once

#include <prometheus/metric_family.h>

#include <string>

namespace qm::exposition {

// Appends one family. Help texts escape backslash and line feed; label values also the double
// quote. A summary writes its quantiles and name_sum and name_count; a histogram its buckets
// (adding the +Inf bucket when missing), name_sum and name_count. A sample's timestamp follows
// its value when set (non-zero).
void EncodeText(const prometheus::MetricFamily& family, std::string& out);

}  // namespace qm::exposition
