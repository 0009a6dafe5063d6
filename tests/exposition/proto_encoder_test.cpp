#include "exposition/proto_encoder.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exposition/codecs.h"
#include "exposition/exposition.h"
#include "gocompat/float_format.h"
#include "metrics/samples.h"

namespace qm::exposition {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::util::MessageDifferencer;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using qm::testing::Sample;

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
  return pb::UNTYPED;
}

void FillValue(MetricType type, const ClientMetric& sample, pb::Metric& metric) {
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

// The family as the protocol-buffer library builds it, to hold the encoder's output against.
pb::MetricFamily Reference(const MetricFamily& family) {
  pb::MetricFamily message;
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
    if (sample.timestamp_ms != 0) metric->set_timestamp_ms(sample.timestamp_ms);
  }
  return message;
}

// The family as the encoder writes it, read back by the protocol-buffer library.
pb::MetricFamily Decoded(const MetricFamily& family) {
  std::string delimited;
  EXPECT_TRUE(EncodeDelimited(family, delimited).ok());
  const auto decoded = qm::testing::ParseDelimited(delimited);
  if (!decoded.has_value() || decoded->size() != 1) {
    ADD_FAILURE() << "the delimited form of " << family.name << " does not read back";
    return {};
  }
  return decoded->front();
}

// One family of each type, with values and label texts that stress both encoders.
std::vector<MetricFamily> MixedFamilies() {
  ClientMetric summary = Sample({{"path", "/a b"}}, 0);
  summary.summary = {12, 0.75, {{0.5, 0.1}, {0.9, 2.5e6}}};
  ClientMetric histogram = Sample({}, 0);
  histogram.histogram = {9, 4.5, {{2, 0.1}, {5, 1}, {9, std::numeric_limits<double>::infinity()}}};
  ClientMetric untimed_histogram = Sample({{"k", "v"}}, 0);
  untimed_histogram.histogram = {3, 1, {{1, 0.5}}};
  return {
      {"proftpd_connections",
       "ProFTPD connection statuses",
       MetricType::Gauge,
       {Sample({{"state", "(authenticating)"}}, 1), Sample({{"state", "RETR"}}, 2),
        Sample({{"state", "quote \" back \\ line \n end"}}, -0.5),
        Sample({{"state", "\xc3\xa9t\xc3\xa9"}}, std::numeric_limits<double>::quiet_NaN())}},
      {"proftpd_exporter_scrape_failures_total",
       "Number of errors while scraping proftpd.",
       MetricType::Counter,
       {Sample({}, 3)}},
      {"proftpd_up", "Could the proftpd daemon be reached", MetricType::Gauge, {Sample({}, 1)}},
      {"proftpd_uptime_seconds_total",
       "Current uptime in seconds",
       MetricType::Counter,
       {Sample({}, 3.6e6)}},
      {"rpc_seconds", "help with \\ and \n", MetricType::Summary, {summary}},
      {"size_bytes", "h", MetricType::Histogram, {histogram, untimed_histogram}},
      {"thing", "h", MetricType::Untyped, {Sample({{"a", "1"}, {"b", "2"}}, 1e-7)}},
  };
}

// Series text ("name{a=\"1\",b=\"2\"}") to value, NaN kept as such.
using SeriesMap = std::map<std::string, double>;

std::string Key(const std::string& name, std::vector<std::pair<std::string, std::string>> labels) {
  std::string key = name + "{";
  for (const auto& [n, v] : labels) key += n + "=\"" + v + "\",";
  return key + "}";
}

// Reads a text exposition independently of the encoder: labels with their escapes undone.
SeriesMap ParseTextSeries(const std::string& body) {
  SeriesMap series;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t i = line.find_first_of("{ ");
    const std::string name = line.substr(0, i);
    std::vector<std::pair<std::string, std::string>> labels;
    if (line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        const std::size_t eq = line.find('=', i);
        std::string label_name = line.substr(i, eq - i);
        std::string value;
        for (i = eq + 2; line[i] != '"'; ++i) {
          if (line[i] == '\\') {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        labels.emplace_back(std::move(label_name), std::move(value));
        ++i;
        if (line[i] == ',') ++i;
      }
      ++i;
    }
    series[Key(name, labels)] = std::strtod(line.c_str() + i + 1, nullptr);
  }
  return series;
}

// The series the text format defines for each decoded message.
SeriesMap ProtoSeries(const std::vector<pb::MetricFamily>& families) {
  SeriesMap series;
  for (const auto& f : families) {
    for (const auto& m : f.metric()) {
      std::vector<std::pair<std::string, std::string>> labels;
      for (const auto& l : m.label()) labels.emplace_back(l.name(), l.value());
      auto with = [&](const std::string& name, double extra) {
        auto all = labels;
        all.emplace_back(name, FormatFloat(extra));
        return all;
      };
      switch (f.type()) {
        case pb::COUNTER:
          series[Key(f.name(), labels)] = m.counter().value();
          break;
        case pb::GAUGE:
          series[Key(f.name(), labels)] = m.gauge().value();
          break;
        case pb::UNTYPED:
          series[Key(f.name(), labels)] = m.untyped().value();
          break;
        case pb::SUMMARY:
          for (const auto& q : m.summary().quantile()) {
            series[Key(f.name(), with("quantile", q.quantile()))] = q.value();
          }
          series[Key(f.name() + "_sum", labels)] = m.summary().sample_sum();
          series[Key(f.name() + "_count", labels)] = m.summary().sample_count();
          break;
        case pb::HISTOGRAM:
          series[Key(f.name() + "_bucket", with("le", INFINITY))] = m.histogram().sample_count();
          for (const auto& b : m.histogram().bucket()) {
            series[Key(f.name() + "_bucket", with("le", b.upper_bound()))] = b.cumulative_count();
          }
          series[Key(f.name() + "_sum", labels)] = m.histogram().sample_sum();
          series[Key(f.name() + "_count", labels)] = m.histogram().sample_count();
          break;
        default:
          ADD_FAILURE() << "unexpected type in " << f.name();
      }
    }
  }
  return series;
}

TEST(ProtoEncoder, DelimitedStreamCarriesTheSeriesOfTheTextBody) {
  const auto families = MixedFamilies();
  std::string text, delimited;
  ASSERT_TRUE(EncodeFamilies(Format::kText, families, text).ok());
  ASSERT_TRUE(EncodeFamilies(Format::kProtoDelimited, families, delimited).ok());

  const auto decoded = qm::testing::ParseDelimited(delimited);
  ASSERT_TRUE(decoded.has_value()) << "the stream must read to its end";
  ASSERT_EQ(decoded->size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ((*decoded)[i].name(), families[i].name);
    EXPECT_EQ((*decoded)[i].help(), families[i].help);
    EXPECT_EQ((*decoded)[i].metric_size(), static_cast<int>(families[i].metric.size()));
  }
  const SeriesMap from_text = ParseTextSeries(text);
  const SeriesMap from_proto = ProtoSeries(*decoded);
  ASSERT_EQ(from_text.size(), from_proto.size());
  for (const auto& [key, value] : from_text) {
    ASSERT_TRUE(from_proto.contains(key)) << key;
    const double other = from_proto.at(key);
    EXPECT_TRUE(value == other || (std::isnan(value) && std::isnan(other)))
        << key << ": " << value << " vs " << other;
  }
}

TEST(ProtoEncoder, MapsTypesAndKeepsOnlyTheTypesValue) {
  ClientMetric timed = Sample({{"s", "x"}}, 4);
  timed.timestamp_ms = 1700000000000;
  const pb::MetricFamily gauge = Decoded({"g", "h", MetricType::Gauge, {timed}});
  EXPECT_EQ(gauge.type(), pb::GAUGE);
  ASSERT_EQ(gauge.metric_size(), 1);
  EXPECT_TRUE(gauge.metric(0).has_gauge());
  EXPECT_FALSE(gauge.metric(0).has_counter() || gauge.metric(0).has_untyped() ||
               gauge.metric(0).has_summary() || gauge.metric(0).has_histogram());
  EXPECT_EQ(gauge.metric(0).timestamp_ms(), 1700000000000);
  EXPECT_EQ(gauge.metric(0).label(0).name(), "s");

  const pb::MetricFamily counter = Decoded({"c", "h", MetricType::Counter, {Sample({}, 2)}});
  EXPECT_EQ(counter.type(), pb::COUNTER);
  EXPECT_EQ(counter.metric(0).counter().value(), 2);
  EXPECT_FALSE(counter.metric(0).has_timestamp_ms()) << "a zero timestamp means none";
}

TEST(ProtoEncoder, TextFormsReadBackIntoTheSameMessages) {
  const auto families = MixedFamilies();
  std::string text, compact;
  ASSERT_TRUE(EncodeFamilies(Format::kProtoText, families, text).ok());
  ASSERT_TRUE(EncodeFamilies(Format::kProtoCompactText, families, compact).ok());

  // Text form: each family followed by an empty line. Compact form: one family per line.
  std::vector<std::string> text_parts, compact_parts;
  for (std::size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
    text_parts.push_back(text.substr(at, end - at + 1));
  }
  std::istringstream lines(compact);
  for (std::string line; std::getline(lines, line);) compact_parts.push_back(line);
  ASSERT_EQ(text_parts.size(), families.size());
  ASSERT_EQ(compact_parts.size(), families.size());

  for (std::size_t i = 0; i < families.size(); ++i) {
    pb::MetricFamily expected = Reference(families[i]);
    pb::MetricFamily from_text, from_compact;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text_parts[i], &from_text));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(compact_parts[i], &from_compact));
    MessageDifferencer nan_equal;
    nan_equal.set_float_comparison(MessageDifferencer::EXACT);
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    nan_equal.set_field_comparator(&comparator);
    EXPECT_TRUE(nan_equal.Compare(expected, from_text)) << text_parts[i];
    EXPECT_TRUE(nan_equal.Compare(expected, from_compact)) << compact_parts[i];
  }
}

// Byte for byte what the protocol-buffer library writes for the same message, in all three forms,
// for every type, escapes and non-ASCII bytes in texts, special and negative values, a negative
// timestamp and a family without samples.
TEST(ProtoEncoder, WritesWhatTheProtocolBufferLibraryWrites) {
  auto families = MixedFamilies();
  ClientMetric timed = Sample({{"tab", "a\tb\x01\x7f'"}}, -std::numeric_limits<double>::infinity());
  timed.timestamp_ms = -1700000000000;
  families.push_back({"timed", "", MetricType::Gauge, {timed, Sample({}, 0.1 + 0.2)}});
  families.push_back({"empty", "no samples", MetricType::Counter, {}});
  for (const MetricFamily& family : families) {
    SCOPED_TRACE(family.name);
    const pb::MetricFamily reference = Reference(family);
    std::string delimited;
    ASSERT_TRUE(EncodeDelimited(family, delimited).ok());
    std::string expected_delimited;
    {
      google::protobuf::io::StringOutputStream stream(&expected_delimited);
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(reference, &stream));
    }
    EXPECT_EQ(delimited, expected_delimited);

    std::string text;
    ASSERT_TRUE(EncodeProtoText(family, text).ok());
    std::string expected_text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(reference, &expected_text));
    EXPECT_EQ(text, expected_text + "\n");

    std::string compact;
    ASSERT_TRUE(EncodeCompactText(family, compact).ok());
    EXPECT_EQ(compact, reference.ShortDebugString() + "\n");
  }
}

}  // namespace
}  // namespace qm::exposition
