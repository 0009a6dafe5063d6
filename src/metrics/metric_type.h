// What each metric type is called in every form that names it, and where a sample of a type with
// one value keeps it: the one place that goes over the metric types, so that the encoders and the
// gatherer's checks cannot name a type differently.
//
// Thread-safety: constant data.
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <cstdint>
#include <string_view>

namespace qm::metrics {

struct MetricTypeInfo {
  std::string_view text_name;   // the text exposition's TYPE line: "counter"
  std::string_view proto_name;  // the protocol-buffer enumeration and text forms: "COUNTER"
  std::uint32_t proto_number;   // the protocol-buffer enumeration's value
  std::uint32_t proto_field;    // the field of the protocol-buffer Metric that holds the sample
  std::string_view should_be;   // the end of the gatherer's complaint: "should be a Counter"
  // The one value of a counter, gauge or untyped sample; null for a summary or a histogram.
  double (*single_value)(const prometheus::ClientMetric&);
};

const MetricTypeInfo& InfoOf(prometheus::MetricType type);

}  // namespace qm::metrics
