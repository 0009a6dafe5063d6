// The metrics registry: the collectors whose samples the metrics path exposes, and the gather that
// checks, merges and orders their samples.
//
// Thread-safety: Register runs during set-up; Gather may run on any number of threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "error/error.h"

namespace qm::metrics {

class MetricsRegistry {
 public:
  // Adds a collector. Collectors declare no descriptors, so nothing is compared here.
  qm::Error Register(std::shared_ptr<prometheus::Collectable> collectable);

  // Collects every collector and returns the families: samples of one name merged into one
  // family, families without samples dropped, families ordered by name and samples by label
  // values. Two samples with one name and label set, or one name with two types or help texts,
  // fail the whole gather.
  Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;
};

}  // namespace qm::metrics
