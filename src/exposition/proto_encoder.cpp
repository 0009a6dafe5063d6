/*
 * Encodes a metric family in three protocol-buffer forms: length-prefixed binary, indented text
 * and one-line text. The binary side builds each nested message in a buffer of its own, because
 * the length goes in front of the content, and copies it outwards until AppendFamily has the whole
 * message. The text side walks the same data through TextWriter, which differs between the two
 * text forms only in indentation and separators. Both sides take type numbers, names and the
 * accessor for single-valued types from metrics::InfoOf, and both write a histogram after the
 * timestamp.
 */
#include "exposition/proto_encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "metrics/metric_type.h"
#include "metrics/quoted_string.h"

namespace qm::exposition {
namespace {

using prometheus::MetricType;

// --- binary wire form --------------------------------------------------------------------------

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last:
// 300 becomes 0xAC 0x02. Zero still takes one byte.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Has to count as AppendVarint writes: 127 needs one byte, 128 needs two.
std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The low three bits hold the wire type, the rest the field number: field 1 with length-delimited
// content gives 0x0A.
void AppendTag(std::string& out, std::uint32_t field, WireType type) {
  AppendVarint(out, (field << 3) | type);
}

void AppendDouble(std::string& out, std::uint32_t field, double value) {
  AppendTag(out, field, kFixed64);
  std::uint64_t bits;
  // Copies the bit pattern rather than converting the number; the shifts below then emit the
  // lowest byte first whatever the host's byte order, so 1.0 ends in 0xF0 0x3F.
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

void AppendUint(std::string& out, std::uint32_t field, std::uint64_t value) {
  AppendTag(out, field, kVarint);
  AppendVarint(out, value);
}

void AppendBytes(std::string& out, std::uint32_t field, std::string_view bytes) {
  AppendTag(out, field, kLengthDelimited);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// Writes a nested message whose body `write` appends; its length goes in front of it.
template <typename Write>
void AppendMessage(std::string& out, std::uint32_t field, std::string& scratch, Write write) {
  // The body is built first because the size of the length prefix depends on it. write must not
  // touch this same scratch, so a message nested inside another needs a second buffer.
  scratch.clear();
  write(scratch);
  AppendBytes(out, field, scratch);
}

// The sample of every type but a histogram, whose field comes after the timestamp.
void AppendValue(std::string& out, MetricType type, const prometheus::ClientMetric& sample) {
  const metrics::MetricTypeInfo& info = metrics::InfoOf(type);
  std::string part;
  // Separate from part, which holds the half-built summary while each quantile is assembled;
  // sharing one would wipe it.
  std::string inner;
  if (info.single_value != nullptr) {
    AppendMessage(out, info.proto_field, part,
                  [&](std::string& m) { AppendDouble(m, 1, info.single_value(sample)); });
  } else if (type == MetricType::Summary) {
    AppendMessage(out, info.proto_field, part, [&](std::string& m) {
      AppendUint(m, 1, sample.summary.sample_count);
      AppendDouble(m, 2, sample.summary.sample_sum);
      for (const auto& q : sample.summary.quantile) {
        AppendMessage(m, 3, inner, [&](std::string& qm) {
          AppendDouble(qm, 1, q.quantile);
          AppendDouble(qm, 2, q.value);
        });
      }
    });
  }
}

void AppendHistogram(std::string& out, const prometheus::ClientMetric& sample) {
  std::string part;
  std::string inner;
  AppendMessage(out, metrics::InfoOf(MetricType::Histogram).proto_field, part, [&](std::string& m) {
    AppendUint(m, 1, sample.histogram.sample_count);
    AppendDouble(m, 2, sample.histogram.sample_sum);
    for (const auto& b : sample.histogram.bucket) {
      AppendMessage(m, 3, inner, [&](std::string& bm) {
        AppendUint(bm, 1, b.cumulative_count);
        AppendDouble(bm, 2, b.upper_bound);
      });
    }
  });
}

void AppendFamily(std::string& out, const prometheus::MetricFamily& family) {
  AppendBytes(out, 1, family.name);
  AppendBytes(out, 2, family.help);
  AppendUint(out, 3, static_cast<std::uint64_t>(metrics::InfoOf(family.type).proto_number));
  std::string metric;
  std::string label;
  for (const auto& sample : family.metric) {
    metric.clear();
    for (const auto& pair : sample.label) {
      AppendMessage(metric, 1, label, [&](std::string& m) {
        AppendBytes(m, 1, pair.name);
        AppendBytes(m, 2, pair.value);
      });
    }
    AppendValue(metric, family.type, sample);
    // Zero stands for no timestamp and writes no field. A negative one wraps to a large unsigned
    // value and takes ten bytes, which is how protocol buffers encode a negative int64.
    if (sample.timestamp_ms != 0) {
      AppendUint(metric, 6, static_cast<std::uint64_t>(sample.timestamp_ms));
    }
    if (family.type == MetricType::Histogram) AppendHistogram(metric, sample);
    AppendBytes(out, 4, metric);
  }
}

// --- text forms --------------------------------------------------------------------------------

// A double as the protocol-buffer text form writes it: the shortest of 15 or 17 significant
// digits that reads back to the same value; inf, -inf and nan by name.
std::string DoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // 0.1 survives at 15 digits, while the sum 0.1 + 0.2 prints as 0.3, reads back as a different
  // value and is written again as 0.30000000000000004.
  std::string text = fmt::format("{:.15g}", value);
  if (std::strtod(text.c_str(), nullptr) != value) text = fmt::format("{:.17g}", value);
  return text;
}

// Writes fields one per line with indentation, or all on one line separated by spaces.
class TextWriter {
 public:
  TextWriter(std::string& out, bool single_line) : out_(out), single_line_(single_line) {}

  void Field(std::string_view name, std::string_view value) {
    Indent();
    out_.append(name).append(": ").append(value);
    End();
  }
  void Quoted(std::string_view name, std::string_view value) {
    Indent();
    out_.append(name).append(": ");
    metrics::AppendQuoted(out_, value, metrics::SingleQuote::kEscaped);
    End();
  }
  void Double(std::string_view name, double value) { Field(name, DoubleText(value)); }
  void Uint(std::string_view name, std::uint64_t value) { Field(name, std::to_string(value)); }
  void Open(std::string_view name) {
    Indent();
    out_.append(name).append(" {");
    End();
    ++depth_;
  }
  void Close() {
    // Lowered before indenting so the brace lines up with the line that opened the block. A Close
    // without its Open would make depth_ negative, which Indent would turn into a huge count.
    --depth_;
    Indent();
    out_ += '}';
    End();
  }

 private:
  void Indent() {
    if (!single_line_) out_.append(2 * depth_, ' ');
  }
  void End() { out_ += single_line_ ? ' ' : '\n'; }

  std::string& out_;
  const bool single_line_;
  int depth_ = 0;
};

void WriteValue(TextWriter& w, std::string_view name, double value) {
  w.Open(name);
  w.Double("value", value);
  w.Close();
}

void WriteFamily(TextWriter& w, const prometheus::MetricFamily& family) {
  w.Quoted("name", family.name);
  w.Quoted("help", family.help);
  const metrics::MetricTypeInfo& type = metrics::InfoOf(family.type);
  w.Field("type", type.proto_name);
  for (const auto& sample : family.metric) {
    w.Open("metric");
    for (const auto& pair : sample.label) {
      w.Open("label");
      w.Quoted("name", pair.name);
      w.Quoted("value", pair.value);
      w.Close();
    }
    if (type.single_value != nullptr) {
      WriteValue(w, type.text_name, type.single_value(sample));
    } else if (family.type == MetricType::Summary) {
      w.Open("summary");
      w.Uint("sample_count", sample.summary.sample_count);
      w.Double("sample_sum", sample.summary.sample_sum);
      for (const auto& q : sample.summary.quantile) {
        w.Open("quantile");
        w.Double("quantile", q.quantile);
        w.Double("value", q.value);
        w.Close();
      }
      w.Close();
    }  // a histogram comes after the timestamp, in field-number order
    if (sample.timestamp_ms != 0) w.Field("timestamp_ms", std::to_string(sample.timestamp_ms));
    if (family.type == MetricType::Histogram) {
      w.Open("histogram");
      w.Uint("sample_count", sample.histogram.sample_count);
      w.Double("sample_sum", sample.histogram.sample_sum);
      for (const auto& b : sample.histogram.bucket) {
        w.Open("bucket");
        w.Uint("cumulative_count", b.cumulative_count);
        w.Double("upper_bound", b.upper_bound);
        w.Close();
      }
      w.Close();
    }
    w.Close();
  }
}

}  // namespace

qm::Error EncodeDelimited(const prometheus::MetricFamily& family, std::string& out) {
  std::string message;
  AppendFamily(message, family);
  // Protocol-buffer messages are limited to what an int can count. The check comes before out is
  // touched, so a refused family leaves it unchanged.
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return qm::Error("metric family " + family.name + " is too large to encode");
  }
  out.reserve(out.size() + VarintSize(message.size()) + message.size());
  AppendVarint(out, message.size());
  out += message;
  return {};
}

qm::Error EncodeProtoText(const prometheus::MetricFamily& family, std::string& out) {
  TextWriter writer(out, false);
  WriteFamily(writer, family);
  // The last field already ended its line, so this adds a blank line after the family.
  out += '\n';
  return {};
}

qm::Error EncodeCompactText(const prometheus::MetricFamily& family, std::string& out) {
  const std::size_t start = out.size();
  TextWriter writer(out, true);
  WriteFamily(writer, family);
  // Each item in one-line form ends with a space; the last one gives way to the newline. The
  // comparison with start keeps the trim to characters this call wrote.
  if (out.size() > start && out.back() == ' ') out.pop_back();
  out += '\n';
  return {};
}

}  // namespace qm::exposition
