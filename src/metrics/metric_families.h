// Small builders of the metric families that collectors hand over.
//
// Thread-safety: pure functions.
#pragma once

#include <prometheus/metric_family.h>

#include <string>

namespace qm::metrics {

// A family of one series without labels: a counter or a gauge.
prometheus::MetricFamily Unlabelled(std::string name, std::string help, prometheus::MetricType type,
                                    double value);

}  // namespace qm::metrics
