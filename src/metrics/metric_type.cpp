/*
 * Keeps one constant record per metric type, which the encoders and the sample notation look up
 * through InfoOf instead of each keeping its own table of names and numbers. The records have
 * static storage, so the returned reference stays good for the life of the process.
 */
#include "metrics/metric_type.h"

namespace qm::metrics {
namespace {

using prometheus::ClientMetric;

constexpr MetricTypeInfo kCounter{
    "counter", "COUNTER", 0, 3, "should be a Counter", [](const ClientMetric& m) {
      return m.counter.value;
    }};
constexpr MetricTypeInfo kGauge{"gauge",
                                "GAUGE",
                                1,
                                2,
                                "should be a Gauge",
                                [](const ClientMetric& m) { return m.gauge.value; }};
// The null reader tells callers to write the quantiles themselves; they must test it before
// calling.
constexpr MetricTypeInfo kSummary{"summary", "SUMMARY", 2, 4, "should be a Summary", nullptr};
constexpr MetricTypeInfo kUntyped{
    "untyped", "UNTYPED",           3,
    5,         "should be Untyped", [](const ClientMetric& m) { return m.untyped.value; }};
constexpr MetricTypeInfo kHistogram{"histogram", "HISTOGRAM", 4, 7, "should be a Histogram",
                                    nullptr};

}  // namespace

const MetricTypeInfo& InfoOf(prometheus::MetricType type) {
  using prometheus::MetricType;
  switch (type) {
    case MetricType::Counter:
      return kCounter;
    case MetricType::Gauge:
      return kGauge;
    case MetricType::Summary:
      return kSummary;
    case MetricType::Untyped:
      return kUntyped;
    case MetricType::Histogram:
      return kHistogram;
  }
  // Reached only by a value that no case names, which is then handled as untyped.
  return kUntyped;
}

}  // namespace qm::metrics
