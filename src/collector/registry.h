// The collector registry: the process-wide list of the service's own collectors, attached to the
// metrics registry as one single collector.
//
// Thread-safety: Register and GetMetrics take a reader-writer lock; Collect copies the list under
// the read lock and calls the collectors without holding it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "error/error.h"

namespace qm::metrics {
class MetricsRegistry;
}

namespace qm::collector {

// Where a collector hands its samples: each emitted family carries one or more samples; the
// metrics registry merges families of one name and checks them.
using SampleSink = std::vector<prometheus::MetricFamily>;

// The collector interface (not one metric: a collector may emit many): one operation that hands
// the collector's current samples to a sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(SampleSink& sink) = 0;
};

// The collector registry: the collectors (Metric) whose samples the metrics registry gathers.
class Registry : public prometheus::Collectable {
 public:
  // Appends a collector; a collector registered twice is called twice.
  void Register(std::shared_ptr<Metric> metric);
  // The collectors registered at the moment of the call.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Declares nothing: the metrics registry takes this as an unchecked collector.
  void Describe() const {}
  // Lets every registered collector collect, in registration order.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

// The one collector registry of the process, created on first use (so before any collector
// registers, whatever the order of static initialisation) and never destroyed.
Registry& collectorRegistry();

// Registers collectorRegistry with the metrics registry as one collector.
qm::Error RegisterPrometheus(metrics::MetricsRegistry& registry);

}  // namespace qm::collector
