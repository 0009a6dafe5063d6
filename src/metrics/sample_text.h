// The compact one-line notation of a single sample used in gather error messages, as in
// `label:<name:"state" value:"idle" > gauge:<value:1 > ` (every field followed by a space).
//
// Thread-safety: pure functions.
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <string>

namespace qm::metrics {

// The sample's labels, its value part for the given type, and its timestamp when it has one.
std::string CompactSampleText(prometheus::MetricType type, const prometheus::ClientMetric& sample);

}  // namespace qm::metrics
