/*
 * Builds the one-line text of a sample by appending to a single string: the labels, then the value
 * part chosen by the type's record, then a non-zero timestamp. Each helper ends its piece with a
 * space, so none needs to know what follows.
 */
#include "metrics/sample_text.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "gocompat/float_format.h"
#include "metrics/metric_type.h"
#include "metrics/quoted_string.h"

namespace qm::metrics {
namespace {

// Spells NaN and the infinities itself, so AppendFloat is given finite numbers only.
void AppendDouble(std::string& out, std::string_view field, double v) {
  out += field;
  out += ':';
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    AppendFloat(out, v);
  }
  out += ' ';
}

// Signed, for a timestamp may be negative; the counts use AppendUnsigned, which keeps values
// beyond the signed range intact.
void AppendInteger(std::string& out, std::string_view field, std::int64_t v) {
  out += field;
  out += ':';
  out += std::to_string(v);
  out += ' ';
}

void AppendUnsigned(std::string& out, std::string_view field, std::uint64_t v) {
  out += field;
  out += ':';
  out += std::to_string(v);
  out += ' ';
}

void AppendValue(std::string& out, prometheus::MetricType type,
                 const prometheus::ClientMetric& sample) {
  const MetricTypeInfo& info = InfoOf(type);
  out += info.text_name;
  out += ":<";
  // A type without a reader is either a summary or a histogram, so the last branch reads the
  // histogram without testing for it.
  if (info.single_value != nullptr) {
    AppendDouble(out, "value", info.single_value(sample));
  } else if (type == prometheus::MetricType::Summary) {
    AppendUnsigned(out, "sample_count", sample.summary.sample_count);
    AppendDouble(out, "sample_sum", sample.summary.sample_sum);
    for (const auto& q : sample.summary.quantile) {
      out += "quantile:<";
      AppendDouble(out, "quantile", q.quantile);
      AppendDouble(out, "value", q.value);
      out += "> ";
    }
  } else {
    AppendUnsigned(out, "sample_count", sample.histogram.sample_count);
    AppendDouble(out, "sample_sum", sample.histogram.sample_sum);
    for (const auto& b : sample.histogram.bucket) {
      out += "bucket:<";
      AppendUnsigned(out, "cumulative_count", b.cumulative_count);
      AppendDouble(out, "upper_bound", b.upper_bound);
      out += "> ";
    }
  }
  // No space is needed before the bracket, as the last field left one.
  out += "> ";
}

}  // namespace

std::string CompactSampleText(prometheus::MetricType type, const prometheus::ClientMetric& sample) {
  std::string out;
  for (const auto& label : sample.label) {
    out += "label:<name:";
    AppendQuoted(out, label.name, SingleQuote::kAsIs);
    // AppendQuoted adds nothing after its closing quote, so the spaces are written here.
    out += " value:";
    AppendQuoted(out, label.value, SingleQuote::kAsIs);
    out += " > ";
  }
  AppendValue(out, type, sample);
  if (sample.timestamp_ms != 0) AppendInteger(out, "timestamp_ms", sample.timestamp_ms);
  return out;
}

}  // namespace qm::metrics
