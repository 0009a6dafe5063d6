// Temporary stand-ins; replaced by the real gatherer and encoders.
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace qm::metrics {
// Shares ownership of the collectable; one registered twice is collected twice.
qm::Error MetricsRegistry::Register(std::shared_ptr<prometheus::Collectable> c) {
  std::lock_guard lock(mu_);
  collectables_.push_back(std::move(c));
  return {};
}
Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<prometheus::MetricFamily> all;
  // Held through every Collect call, so a registration waits until the gather has ended.
  std::lock_guard lock(mu_);
  for (const auto& c : collectables_) {
    for (auto& f : c->Collect()) all.push_back(std::move(f));
  }
  return all;
}
void ServeExposition(const MetricsRegistry& registry, const http::Request&, http::Response& response) {
  auto families = registry.Gather();
  response.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  for (const auto& f : families.value()) {
    for (const auto& m : f.metric) {
      // Appends, so text already in the body stays in front. std::to_string prints six decimals: a
      // value of 1 becomes 1.000000.
      response.body += f.name + " " + std::to_string(m.gauge.value) + "\n";
    }
  }
}
}  // namespace qm::metrics
