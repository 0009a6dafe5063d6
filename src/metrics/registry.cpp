#include "metrics/registry.h"

#include <exception>
#include <string>

#include "metrics/gatherer.h"

namespace qm::metrics {

qm::Error MetricsRegistry::Register(std::shared_ptr<prometheus::Collectable> collectable) {
  if (!collectable) return qm::Error("cannot register an empty collector");
  std::lock_guard lock(mu_);
  collectables_.push_back(std::move(collectable));
  return {};
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
  {
    // Collectors may take long (a child process); concurrent gathers must not wait on each other
    // here, so the list is copied and the lock released before collecting.
    std::lock_guard lock(mu_);
    collectables = collectables_;
  }
  std::vector<prometheus::MetricFamily> collected;
  for (const auto& collectable : collectables) {
    try {
      auto families = collectable->Collect();
      collected.insert(collected.end(), std::make_move_iterator(families.begin()),
                       std::make_move_iterator(families.end()));
    } catch (const std::exception& e) {
      // A collector that throws fails this gather only; the service keeps serving.
      return qm::Error(std::string("error collecting metrics: ") + e.what());
    }
  }
  return GatherFamilies(std::move(collected));
}

}  // namespace qm::metrics
