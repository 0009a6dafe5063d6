#include "metrics/registry.h"

#include <exception>
#include <string>
#include <utility>

#include "metrics/gatherer.h"

namespace qm::metrics {

void Registry::Register(std::shared_ptr<Metric> metric) { metrics_.push_back(std::move(metric)); }

void Registry::Collect(const Scrape& scrape, SampleSink& sink) const {
  for (const auto& metric : metrics_) metric->Collect(scrape, sink);
}

Result<std::vector<prometheus::MetricFamily>> Gather(const Registry& registry,
                                                     const Scrape& scrape) {
  SampleSink collected;
  try {
    registry.Collect(scrape, collected);
  } catch (const std::exception& e) {
    // A collector that throws fails this gather only; the service keeps serving.
    return qm::Error(std::string("error collecting metrics: ") + e.what());
  }
  return GatherFamilies(std::move(collected));
}

}  // namespace qm::metrics
