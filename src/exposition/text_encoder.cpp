/*
 * Turns one metric family into text by appending to the caller's string, so calls for several
 * families can share one buffer. EncodeText writes the two header lines, then picks a writer for
 * each sample from the family's type. Whichever is picked, the series lines end up in
 * AppendSeries, which keeps labels, value and timestamp in one layout.
 */
#include "exposition/text_encoder.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "gocompat/float_format.h"
#include "metrics/metric_type.h"

namespace qm::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

// Works byte by byte, which is fine for UTF-8 because bytes of multi-byte characters never equal
// these ASCII ones.
void AppendEscaped(std::string& out, std::string_view text, bool escape_quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Zero is written without a sign, so that -0 and 0 read the same.
void AppendValue(std::string& out, double v) {
  // NaN compares unequal to zero and so goes on to AppendFloat.
  if (v == 0) {
    out += '0';
  } else {
    AppendFloat(out, v);
  }
}

// The label that a summary ("quantile") or histogram ("le") adds to a series, if any.
struct ExtraLabel {
  // Empty means no extra label; callers pass {} for that.
  std::string_view name;
  double value = 0;
};

void AppendSeries(std::string& out, std::string_view name, std::string_view suffix,
                  const ClientMetric& sample, ExtraLabel extra, double value) {
  out += name;
  out += suffix;
  if (!sample.label.empty() || !extra.name.empty()) {
    // Opens the braces before the first label and becomes a comma after it, so a sample without
    // labels still gives {le="0.5"}.
    char separator = '{';
    for (const auto& label : sample.label) {
      out += separator;
      out += label.name;
      out += "=\"";
      AppendEscaped(out, label.value, true);
      out += '"';
      separator = ',';
    }
    if (!extra.name.empty()) {
      out += separator;
      out += extra.name;
      out += "=\"";
      AppendValue(out, extra.value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  if (sample.timestamp_ms != 0) {
    // The longest 64-bit value has 20 characters with its sign, so the conversion fits.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, sample.timestamp_ms);
    out += ' ';
    out.append(buf, result.ptr);
  }
  out += '\n';
}

void AppendSummary(std::string& out, const std::string& name, const ClientMetric& sample) {
  for (const auto& q : sample.summary.quantile) {
    AppendSeries(out, name, "", sample, {"quantile", q.quantile}, q.value);
  }
  AppendSeries(out, name, "_sum", sample, {}, sample.summary.sample_sum);
  // Counts pass through double: they are exact up to 2^53, and 1234567 prints as 1.234567e+06.
  AppendSeries(out, name, "_count", sample, {}, static_cast<double>(sample.summary.sample_count));
}

void AppendHistogram(std::string& out, const std::string& name, const ClientMetric& sample) {
  const auto& histogram = sample.histogram;
  bool has_infinite_bucket = false;
  for (const auto& bucket : histogram.bucket) {
    AppendSeries(out, name, "_bucket", sample, {"le", bucket.upper_bound},
                 static_cast<double>(bucket.cumulative_count));
    // Negative infinity must not count, or the closing +Inf bucket would be left out.
    if (std::isinf(bucket.upper_bound) && bucket.upper_bound > 0) has_infinite_bucket = true;
  }
  if (!has_infinite_bucket) {
    // Buckets are cumulative, so the +Inf one equals the total count.
    AppendSeries(out, name, "_bucket", sample, {"le", std::numeric_limits<double>::infinity()},
                 static_cast<double>(histogram.sample_count));
  }
  AppendSeries(out, name, "_sum", sample, {}, histogram.sample_sum);
  AppendSeries(out, name, "_count", sample, {}, static_cast<double>(histogram.sample_count));
}

}  // namespace

void EncodeText(const prometheus::MetricFamily& family, std::string& out) {
  const std::string& name = family.name;
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  const metrics::MetricTypeInfo& type = metrics::InfoOf(family.type);
  out += type.text_name;
  out += '\n';
  for (const auto& sample : family.metric) {
    // A type without a single_value reader that is not a summary is written as a histogram.
    if (type.single_value != nullptr) {
      AppendSeries(out, name, "", sample, {}, type.single_value(sample));
    } else if (family.type == MetricType::Summary) {
      AppendSummary(out, name, sample);
    } else {
      AppendHistogram(out, name, sample);
    }
  }
}

}  // namespace qm::exposition
