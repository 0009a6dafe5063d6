// The registry: the collectors whose samples the metrics path exposes. Every scrape calls each of
// them in turn, handing down the scrape (metrics/scrape.h) so that a collector that waits (for a
// child process, a lock, a file) knows when its answer is of no use.
//
// The server owns the one registry of the process and registers the collectors during start-up.
//
// Thread-safety: Register runs during start-up, before the first Collect; Collect and GetMetrics
// may then run on any thread. Whether a collector may be entered by two scrapes at once is the
// caller's business: the server runs its scrapes one at a time (server/scrape_queue.h).
#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <optional>
#include <vector>

#include "error/error.h"
#include "metrics/scrape.h"

namespace qm::metrics {

// Where a collector hands its samples: each emitted family carries one or more samples; the
// gather merges families of one name and checks them (metrics/gatherer.h).
using SampleSink = std::vector<prometheus::MetricFamily>;

// The collector interface (a collector may emit many metrics): one operation that hands the
// collector's current samples to a sink, on behalf of a scrape; and, for a collector that can,
// the same without waiting, for a scrape answered where nothing may wait (the event loop).
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const Scrape& scrape, SampleSink& sink) = 0;

  // Whether CollectWithoutWaiting may collect at all; false spares the collectors before this one
  // collecting in vain.
  virtual bool CanCollectWithoutWaiting() const { return false; }
  // Collects as Collect does, within a fraction of a millisecond and without waiting, and returns
  // true; or returns false having changed nothing and handed nothing to the sink, when collecting
  // would have to wait (a lock held elsewhere, a child process, more than a little to read). The
  // scrape is then collected again with Collect where waiting is allowed, so a collector that
  // offers this keeps what a collection changes harmless to repeat.
  virtual bool CollectWithoutWaiting(const Scrape& /*scrape*/, SampleSink& /*sink*/) {
    return false;
  }
};

class Registry {
 public:
  // Appends a collector; a collector registered twice is called twice.
  void Register(std::shared_ptr<Metric> metric);
  // The collectors registered at the moment of the call.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const { return metrics_; }
  // Lets every registered collector collect into sink, in registration order.
  void Collect(const Scrape& scrape, SampleSink& sink) const;
  // The same without waiting: true when every collector collected without waiting; false when a
  // collector cannot (nothing collected) or would have to wait (those before it collected).
  bool CollectWithoutWaiting(const Scrape& scrape, SampleSink& sink) const;

 private:
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// Collects every collector of the registry for the scrape and returns the families: samples of
// one name merged into one family, families without samples dropped, families ordered by name and
// samples by label values (GatherFamilies). Two samples with one name and label set, or one name
// with two types or help texts, fail the whole gather; so does a collector that throws.
Result<std::vector<prometheus::MetricFamily>> Gather(const Registry& registry,
                                                     const Scrape& scrape);

// The same without waiting (Registry::CollectWithoutWaiting): none when a collector would wait.
std::optional<Result<std::vector<prometheus::MetricFamily>>> GatherWithoutWaiting(
    const Registry& registry, const Scrape& scrape);

}  // namespace qm::metrics
