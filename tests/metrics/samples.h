// Test helper: a sample for any metric type, so one table can feed gauges, counters and untyped.
#pragma once

#include <prometheus/client_metric.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace qm::testing {

inline prometheus::ClientMetric Sample(std::vector<prometheus::ClientMetric::Label> labels,
                                       double value, std::int64_t timestamp_ms = 0) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = m.gauge.value = m.untyped.value = value;
  m.timestamp_ms = timestamp_ms;
  return m;
}

}  // namespace qm::testing
