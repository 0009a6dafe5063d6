/*
 * Turns a metric family into a protocol-buffer message and appends it to the caller's string in
 * one of three forms. FillProto does the conversion for all of them: the binary form fills a
 * message on an arena, while the two text forms go through ToProto. Output is only ever appended,
 * so families can be written one after another into the same string, and an encoder that returns
 * an error leaves the string at its former length.
 */
#include "metrics/proto_encoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <limits>

namespace qm::metrics {
namespace {

namespace pb = io::prometheus::client;
using prometheus::MetricType;

pb::MetricType ProtoType(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return pb::COUNTER;
    case MetricType::Gauge:
      return pb::GAUGE;
    case MetricType::Summary:
      return pb::SUMMARY;
    case MetricType::Histogram:
      return pb::HISTOGRAM;
    case MetricType::Untyped:
      return pb::UNTYPED;
  }
  // Reached only by a value outside the enumeration; with no default case above, a compiler can
  // warn about an enumerator that is not handled.
  return pb::UNTYPED;
}

// Only the member matching the type is read. The mutable_ calls create the sub-message, so a
// counter at 0 is still present in the output.
void FillValue(MetricType type, const prometheus::ClientMetric& sample, pb::Metric& metric) {
  switch (type) {
    case MetricType::Counter:
      metric.mutable_counter()->set_value(sample.counter.value);
      break;
    case MetricType::Gauge:
      metric.mutable_gauge()->set_value(sample.gauge.value);
      break;
    case MetricType::Untyped:
      metric.mutable_untyped()->set_value(sample.untyped.value);
      break;
    case MetricType::Summary: {
      pb::Summary* summary = metric.mutable_summary();
      summary->set_sample_count(sample.summary.sample_count);
      summary->set_sample_sum(sample.summary.sample_sum);
      for (const auto& q : sample.summary.quantile) {
        pb::Quantile* quantile = summary->add_quantile();
        quantile->set_quantile(q.quantile);
        quantile->set_value(q.value);
      }
      break;
    }
    case MetricType::Histogram: {
      pb::Histogram* histogram = metric.mutable_histogram();
      histogram->set_sample_count(sample.histogram.sample_count);
      histogram->set_sample_sum(sample.histogram.sample_sum);
      for (const auto& b : sample.histogram.bucket) {
        pb::Bucket* bucket = histogram->add_bucket();
        bucket->set_cumulative_count(b.cumulative_count);
        bucket->set_upper_bound(b.upper_bound);
      }
      break;
    }
  }
}

// Writes seven bits a byte, lowest first, with the high bit set on all but the last. 300 gives
// 0xAC (low bits 0x2C plus 0x80), then 0x02; 0 gives the single byte 0x00.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Fills an empty message; callers choose where it lives (an arena makes the many small
// sub-messages of a large family cheap to create and free).
void FillProto(const prometheus::MetricFamily& family, pb::MetricFamily& message) {
  message.set_name(family.name);
  message.set_help(family.help);
  message.set_type(ProtoType(family.type));
  message.mutable_metric()->Reserve(static_cast<int>(family.metric.size()));
  for (const auto& sample : family.metric) {
    pb::Metric* metric = message.add_metric();
    for (const auto& label : sample.label) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    FillValue(family.type, sample, *metric);
    // Zero stands for no timestamp, so the field is left unset rather than written as 0.
    if (sample.timestamp_ms != 0) metric->set_timestamp_ms(sample.timestamp_ms);
  }
}

}  // namespace

pb::MetricFamily ToProto(const prometheus::MetricFamily& family) {
  pb::MetricFamily message;
  FillProto(family, message);
  return message;
}

qm::Error EncodeDelimited(const prometheus::MetricFamily& family, std::string& out) {
  google::protobuf::Arena arena;
  // The arena owns the message and frees it on return, so it is never deleted here and must not be
  // used beyond this function.
  auto& message = *google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
  FillProto(family, message);
  const std::size_t size = message.ByteSizeLong();
  // SerializeToArray takes its size as an int; checking before anything is appended keeps the cast
  // below in range and out untouched.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return qm::Error("metric family " + family.name + " is too large to encode");
  }
  // begin lies before the size prefix and start after it: with 10 bytes in out and a 300-byte
  // message, they are 10 and 12, and out grows to 312. A failure cuts back to begin, so no prefix
  // is left without its message.
  const std::size_t begin = out.size();
  AppendVarint(out, size);
  const std::size_t start = out.size();
  out.resize(start + size);
  if (!message.SerializeToArray(out.data() + start, static_cast<int>(size))) {
    out.resize(begin);
    return qm::Error("cannot encode metric family " + family.name);
  }
  return {};
}

qm::Error EncodeProtoText(const prometheus::MetricFamily& family, std::string& out) {
  // Printed to a string of its own, so that a failure adds nothing to out.
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(ToProto(family), &text)) {
    return qm::Error("cannot encode metric family " + family.name);
  }
  out += text;
  out += '\n';
  return {};
}

qm::Error EncodeCompactText(const prometheus::MetricFamily& family, std::string& out) {
  // ShortDebugString returns its text and reports no failure, so this encoder has no error path.
  out += ToProto(family).ShortDebugString();
  out += '\n';
  return {};
}

}  // namespace qm::metrics
