/*
 * Keeps a map from label value to gauge and turns it into one metric family on demand. Values are
 * checked as UTF-8 before the lock is taken, and the map is then read or changed only under it.
 */
#include "collector/gauge_vec.h"

#include <utility>

#include "text/text.h"

namespace qm::collector {

GaugeVec::GaugeVec(std::string name, std::string help, std::string label)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)) {}

void GaugeVec::Reset() {
  std::lock_guard lock(mu_);
  children_.clear();
}

Result<prometheus::Gauge*> GaugeVec::WithLabelValue(std::string_view value) {
  if (!IsValidUtf8(value)) {
    return Error("label value " + Quote(value) + " is not valid UTF-8");
  }
  std::lock_guard lock(mu_);
  // The map's transparent comparison finds a string_view directly; a string is built only for a
  // new child. Gauges sit behind unique_ptr, so later insertions leave returned pointers valid,
  // while Reset and Replace destroy them.
  auto it = children_.find(value);
  if (it == children_.end()) {
    it = children_.emplace(std::string(value), std::make_unique<prometheus::Gauge>()).first;
  }
  return it->second.get();
}

Error GaugeVec::Replace(const std::map<std::string, double, std::less<>>& values) {
  // All values are checked before anything is cleared, so a refusal keeps the old children.
  for (const auto& [value, number] : values) {
    if (!IsValidUtf8(value)) return Error("label value " + Quote(value) + " is not valid UTF-8");
  }
  std::lock_guard lock(mu_);
  children_.clear();
  for (const auto& [value, number] : values) {
    auto gauge = std::make_unique<prometheus::Gauge>();
    gauge->Set(number);
    children_.emplace(value, std::move(gauge));
  }
  return {};
}

void GaugeVec::Collect(SampleSink& sink) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Gauge, {}};
  family.metric.reserve(children_.size());
  for (const auto& [value, gauge] : children_) {
    prometheus::ClientMetric metric = gauge->Collect();
    metric.label.push_back({label_, value});
    family.metric.push_back(std::move(metric));
  }
  sink.push_back(std::move(family));
}

}  // namespace qm::collector
