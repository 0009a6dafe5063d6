/*
 * Checks EncodeText byte for byte against the text exposition format. The suite at the end pairs
 * metric families with their expected text, and one parameterised test encodes each family into a
 * buffer and compares the whole result. Two helpers build the summary and histogram samples that
 * the last cases wrap in a family.
 */
#include "exposition/text_encoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "metrics/samples.h"

namespace qm::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using qm::testing::Sample;

struct TextCase {
  std::string name;
  MetricFamily family;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and names the case in a failure, in place of
// dumping the bytes of the object.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextEncoderTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEncoderTest, EncodesFamily) {
  // The buffer starts with a line of its own, so the test fails if the encoder clears or
  // overwrites what is there instead of appending.
  std::string out = "previous\n";
  EncodeText(GetParam().family, out);
  EXPECT_EQ(out, "previous\n" + GetParam().text);
}

ClientMetric SummarySample() {
  ClientMetric m;
  m.label = {{"path", "/a"}};
  m.summary.sample_count = 2000000;
  m.summary.sample_sum = 0.25;
  // Each pair is a quantile and its value: {0.99, 1e-05} is expected as quantile="0.99" with the
  // value 1e-05, after the sample's own label.
  m.summary.quantile = {{0.5, 0.1}, {0.99, 1e-05}};
  return m;
}

ClientMetric HistogramSample(bool with_infinite_bucket) {
  ClientMetric m;
  m.histogram.sample_count = 7;
  m.histogram.sample_sum = 3.5;
  // Each pair is a cumulative count and its upper bound, in that order: {4, 1} is expected as
  // le="1" with the value 4.
  m.histogram.bucket = {{1, 0.005}, {4, 1}};
  // Both variants must encode to the same text. Without this bucket the encoder has to add
  // le="+Inf" itself, with the sample count 7 as its value; with it, the line must not appear
  // twice.
  if (with_infinite_bucket)
    m.histogram.bucket.push_back({7, std::numeric_limits<double>::infinity()});
  return m;
}

// Help text and label values escape differently: a backslash and a line feed are escaped in both,
// a double quote only in label values. The last argument names each test after its case, so case
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Families, TextEncoderTest,
    ::testing::Values(
        TextCase{"CounterWithoutLabels",
                 {"proftpd_uptime_seconds_total",
                  "Current uptime in seconds",
                  MetricType::Counter,
                  {Sample({}, 2e6)}},
                 "# HELP proftpd_uptime_seconds_total Current uptime in seconds\n"
                 "# TYPE proftpd_uptime_seconds_total counter\n"
                 "proftpd_uptime_seconds_total 2e+06\n"},
        TextCase{"GaugeWithLabelsAndSpecialValues",
                 {"proftpd_connections",
                  "ProFTPD connection statuses",
                  MetricType::Gauge,
                  {Sample({{"state", "RETR"}}, 2), Sample({{"state", "idle"}}, -0.0),
                   Sample({{"a", "x"}, {"b", "y"}}, std::numeric_limits<double>::quiet_NaN()),
                   Sample({{"state", "x"}}, -std::numeric_limits<double>::infinity())}},
                 "# HELP proftpd_connections ProFTPD connection statuses\n"
                 "# TYPE proftpd_connections gauge\n"
                 "proftpd_connections{state=\"RETR\"} 2\n"
                 "proftpd_connections{state=\"idle\"} 0\n"
                 "proftpd_connections{a=\"x\",b=\"y\"} NaN\n"
                 "proftpd_connections{state=\"x\"} -Inf\n"},
        TextCase{"EscapesHelpAndLabelValues",
                 {"m",
                  "back\\slash \"quoted\"\nnext line",
                  MetricType::Gauge,
                  {Sample({{"state", "a\\b \"c\"\nd"}}, 1)}},
                 "# HELP m back\\\\slash \"quoted\"\\nnext line\n"
                 "# TYPE m gauge\n"
                 "m{state=\"a\\\\b \\\"c\\\"\\nd\"} 1\n"},
        TextCase{"EmptyHelpAndLabelValue",
                 {"m", "", MetricType::Untyped, {Sample({{"state", ""}}, 0.5)}},
                 "# HELP m \n"
                 "# TYPE m untyped\n"
                 "m{state=\"\"} 0.5\n"},
        TextCase{"TimestampFollowsValue",
                 {"m", "h", MetricType::Gauge, {Sample({}, 1, 1700000000123)}},
                 "# HELP m h\n# TYPE m gauge\nm 1 1700000000123\n"},
        TextCase{"Summary",
                 {"rpc", "h", MetricType::Summary, {SummarySample()}},
                 "# HELP rpc h\n# TYPE rpc summary\n"
                 "rpc{path=\"/a\",quantile=\"0.5\"} 0.1\n"
                 "rpc{path=\"/a\",quantile=\"0.99\"} 1e-05\n"
                 "rpc_sum{path=\"/a\"} 0.25\n"
                 "rpc_count{path=\"/a\"} 2e+06\n"},
        TextCase{"HistogramGetsInfiniteBucket",
                 {"lat", "h", MetricType::Histogram, {HistogramSample(false)}},
                 "# HELP lat h\n# TYPE lat histogram\n"
                 "lat_bucket{le=\"0.005\"} 1\n"
                 "lat_bucket{le=\"1\"} 4\n"
                 "lat_bucket{le=\"+Inf\"} 7\n"
                 "lat_sum 3.5\n"
                 "lat_count 7\n"},
        TextCase{"HistogramKeepsItsInfiniteBucket",
                 {"lat", "h", MetricType::Histogram, {HistogramSample(true)}},
                 "# HELP lat h\n# TYPE lat histogram\n"
                 "lat_bucket{le=\"0.005\"} 1\n"
                 "lat_bucket{le=\"1\"} 4\n"
                 "lat_bucket{le=\"+Inf\"} 7\n"
                 "lat_sum 3.5\n"
                 "lat_count 7\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::exposition
