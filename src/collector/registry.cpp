#include "collector/registry.h"

#include <mutex>

#include "metrics/registry.h"

namespace qm::collector {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  SampleSink sink;
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
  return sink;
}

Registry& collectorRegistry() {
  // Leaked on purpose: collectors may still be collecting while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

qm::Error RegisterPrometheus(metrics::MetricsRegistry& registry) {
  // The registry object lives forever; hand it over without taking ownership.
  return registry.Register(
      std::shared_ptr<prometheus::Collectable>(std::shared_ptr<void>(), &collectorRegistry()));
}

}  // namespace qm::collector
