// A gauge vector with one label: a child gauge per label value, created at 0 on first use.
//
// Thread-safety: every member may be called from any thread; a lock guards the set of children
// and each child's value is read and written atomically.
#pragma once

#include <prometheus/gauge.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error/error.h"
#include "metrics/registry.h"

namespace qm::collector {

using metrics::SampleSink;

class GaugeVec {
 public:
  GaugeVec(std::string name, std::string help, std::string label);

  // Drops every child.
  void Reset();

  // The child for a label value, created at 0 when absent. Refuses text that is not valid UTF-8,
  // which no exposition format can carry. The child lives until the next Reset.
  Result<prometheus::Gauge*> WithLabelValue(std::string_view value);

  // Drops every child and makes one per entry at its value, under one lock. Refuses the whole
  // set, changing nothing, when a label value is not valid UTF-8.
  Error Replace(const std::map<std::string, double, std::less<>>& values);

  // Emits one family holding every child; nothing when there are no children.
  void Collect(SampleSink& sink) const;

 private:
  const std::string name_;
  const std::string help_;
  const std::string label_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<prometheus::Gauge>, std::less<>> children_;
};

}  // namespace qm::collector
