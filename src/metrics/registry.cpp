/*
 * Keeps the collectors in registration order and turns one pass over them into merged, checked
 * families. Both gather functions go through GatherWith, which gives the pass a fresh sink and
 * hands it to GatherFamilies only if the pass reports success.
 */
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

bool Registry::CollectWithoutWaiting(const Scrape& scrape, SampleSink& sink) const {
  // With no collectors the answer is false, so GatherWithoutWaiting returns none rather than an
  // empty list.
  if (metrics_.empty()) return false;
  for (const auto& metric : metrics_) {
    if (!metric->CanCollectWithoutWaiting()) return false;
  }
  for (const auto& metric : metrics_) {
    // Collectors before this one have already filled the sink, so the caller must discard it;
    // GatherWith does so by dropping its local one.
    if (!metric->CollectWithoutWaiting(scrape, sink)) return false;
  }
  return true;
}

namespace {

// Gathers what `collect` hands over; a collector that throws fails this gather only, and the
// service keeps serving. False from `collect`: none.
template <typename Collect>
std::optional<Result<std::vector<prometheus::MetricFamily>>> GatherWith(const Collect& collect) {
  SampleSink collected;
  try {
    if (!collect(collected)) return std::nullopt;
  } catch (const std::exception& e) {
    return Result<std::vector<prometheus::MetricFamily>>(
        qm::Error(std::string("error collecting metrics: ") + e.what()));
  }
  return GatherFamilies(std::move(collected));
}

}  // namespace

Result<std::vector<prometheus::MetricFamily>> Gather(const Registry& registry,
                                                     const Scrape& scrape) {
  // The lambda returns true and a caught exception becomes an error Result, so the optional holds
  // a value here.
  return *GatherWith([&](SampleSink& sink) {
    registry.Collect(scrape, sink);
    return true;
  });
}

std::optional<Result<std::vector<prometheus::MetricFamily>>> GatherWithoutWaiting(
    const Registry& registry, const Scrape& scrape) {
  return GatherWith([&](SampleSink& sink) { return registry.CollectWithoutWaiting(scrape, sink); });
}

}  // namespace qm::metrics
