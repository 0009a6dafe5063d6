/*
 * Builds a one-sample family, putting the value in the counter member for a Counter and in the
 * gauge member otherwise, where FillValue looks for it.
 */
#include "metrics/metric_families.h"

#include <utility>

namespace qm::metrics {

prometheus::MetricFamily Unlabelled(std::string name, std::string help, prometheus::MetricType type,
                                    double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

}  // namespace qm::metrics
