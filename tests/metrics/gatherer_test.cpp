/*
 * Hands collected families to GatherFamilies and checks both what it returns and what it refuses.
 * The success tests build input with Family and Sample and flatten the result with Series, so that
 * order and merging can be compared as plain strings. The error suite compares the full message
 * for each kind of inconsistent input. Arrival order matters there, since a later family or sample
 * is judged against the earlier ones.
 */
#include "metrics/gatherer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/samples.h"

namespace qm::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

using qm::testing::Sample;

// The default help text lets families of one name agree, so a test meets the help check only when
// it passes different texts.
MetricFamily Family(std::string name, MetricType type, std::vector<ClientMetric> samples,
                    std::string help = "help") {
  return MetricFamily{std::move(name), std::move(help), type, std::move(samples)};
}

// "name{l=v,...}=value" per sample, in the gathered order.
std::vector<std::string> Series(const std::vector<MetricFamily>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) {
    for (const auto& m : f.metric) {
      std::string s = f.name + "{";
      // Every label is followed by a comma, the last one too, so expected strings read "{a=c,}".
      for (const auto& l : m.label) s += l.name + "=" + l.value + ",";
      // Reads the gauge value whatever the family's type and cuts it to an integer, so callers
      // should use gauges with whole numbers.
      out.push_back(s + "}=" + std::to_string(static_cast<int>(m.gauge.value)));
    }
  }
  return out;
}

// Each sample has its own value from 1 to 8, which shows in the output where it ended up.
TEST(GatherFamilies, MergesOneNameAndOrdersFamiliesSamplesAndLabels) {
  auto gathered = GatherFamilies({
      Family("proftpd_users", MetricType::Gauge, {Sample({}, 3)}),
      Family("proftpd_connections", MetricType::Gauge,
             {Sample({{"state", "idle"}}, 1), Sample({{"state", "RETR"}}, 2)}),
      Family("proftpd_empty", MetricType::Counter, {}),
      Family("proftpd_connections", MetricType::Gauge,
             {Sample({{"state", "(authenticating)"}}, 4), Sample({{"state", ""}}, 5)}),
      Family("proftpd_up", MetricType::Gauge, {Sample({}, 1)}),
      // Labels come out sorted by name; samples by label count, then values in label order.
      Family("multi", MetricType::Gauge,
             {Sample({{"z", "1"}, {"a", "b"}}, 6), Sample({{"a", "a"}, {"z", "2"}}, 7),
              Sample({{"a", "c"}}, 8)}),
  });
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  // The sample a=c comes first in multi because it has one label and the others two. Among those,
  // a=a goes before a=b, and z is not reached although 2 is greater than 1. In proftpd_connections
  // the empty state leads, then "(", "R" and "i" by byte value.
  EXPECT_EQ(Series(gathered.value()), (std::vector<std::string>{
                                          "multi{a=c,}=8",
                                          "multi{a=a,z=2,}=7",
                                          "multi{a=b,z=1,}=6",
                                          "proftpd_connections{state=,}=5",
                                          "proftpd_connections{state=(authenticating),}=4",
                                          "proftpd_connections{state=RETR,}=2",
                                          "proftpd_connections{state=idle,}=1",
                                          "proftpd_up{}=1",
                                          "proftpd_users{}=3",
                                      }));
  // Six names... five distinct names go in, two of the inputs share proftpd_connections, and
  // proftpd_empty has no samples, which leaves four.
  EXPECT_EQ(gathered.value().size(), 4u) << "the family without samples is dropped";
}

TEST(GatherFamilies, SortsLabelValuesBytewise) {
  // Upper case before lower case, and bytes above 0x7F after ASCII.
  auto gathered = GatherFamilies(
      {Family("m", MetricType::Gauge,
              {Sample({{"s", "\xc3\xa9t\xc3\xa9"}}, 1), Sample({{"s", "b"}}, 2),
               Sample({{"s", "B"}}, 3), Sample({{"s", "ab"}}, 4), Sample({{"s", "a"}}, 5)})});
  ASSERT_TRUE(gathered.ok());
  // The byte values decide: B is 0x42, a is 0x61, b is 0x62, and the accented word starts with
  // 0xC3. Bytes must compare as unsigned, or 0xC3 would count as negative and come first. "a"
  // precedes "ab" because it is its prefix.
  EXPECT_EQ(Series(gathered.value()),
            (std::vector<std::string>{"m{s=B,}=3", "m{s=a,}=5", "m{s=ab,}=4", "m{s=b,}=2",
                                      "m{s=\xc3\xa9t\xc3\xa9,}=1"}));
}

// Sorting is by text, not by number, so "state-10" comes before "state-2"; the expected list is
// sorted the same way.
TEST(GatherFamilies, OrdersManySamplesWhateverTheirArrivalOrder) {
  std::vector<std::string> states;
  for (int i = 0; i < 500; ++i) states.push_back("state-" + std::to_string(i));
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::vector<std::string> shuffled = states;
    // Fixed seeds make the three arrival orders the same in each run with a given standard
    // library.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    MetricFamily family = Family("m", MetricType::Gauge, {});
    // The value is 0 throughout since only the label is compared.
    for (const auto& state : shuffled) family.metric.push_back(Sample({{"state", state}}, 0));
    auto gathered = GatherFamilies({family});
    ASSERT_TRUE(gathered.ok());
    std::vector<std::string> got;
    for (const auto& m : gathered.value().at(0).metric) got.push_back(m.label.at(0).value);
    // Done in each round, but only the first changes anything; later rounds shuffle a copy of the
    // sorted list.
    std::sort(states.begin(), states.end());
    EXPECT_EQ(got, states);
  }
}

// No input is a success with an empty list, not an error.
TEST(GatherFamilies, NothingCollectedGivesNoFamilies) {
  auto gathered = GatherFamilies({});
  ASSERT_TRUE(gathered.ok());
  EXPECT_TRUE(gathered.value().empty());
}

struct ErrorCase {
  std::string name;
  // In arrival order: the first family with samples sets the help and type that later ones of its
  // name must match.
  std::vector<MetricFamily> collected;
  std::string message;
};

// Prints the name alone, which keeps whole families out of the failure output.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class GatherErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GatherErrorTest, FailsTheWholeGather) {
  auto gathered = GatherFamilies(GetParam().collected);
  // Must stop the test here, as the next line reads an error that exists only after a failed
  // gather.
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().message(), GetParam().message);
}

// The first sample is kept and the later one blamed: with values 5 and 7 the message shows 7.
// Labels are sorted before comparison, so b,a clashes with a,b and is printed as a,b. Name
// collisions are found in both orders, histogram before its series and series before its summary.
// A lone failure is the bare message; three equal samples give two failures, listed under a count.
// The invalid byte appears as \377 in the sample dump and as \xff in the reason, octal and
// hexadecimal for the same 255.
INSTANTIATE_TEST_SUITE_P(
    Consistency, GatherErrorTest,
    ::testing::Values(
        ErrorCase{"SameNameNoLabels",
                  {Family("proftpd_uptime_seconds_total", MetricType::Counter, {Sample({}, 5)}),
                   Family("proftpd_uptime_seconds_total", MetricType::Counter, {Sample({}, 7)})},
                  "collected metric \"proftpd_uptime_seconds_total\" { counter:<value:7 > } was "
                  "collected before with the same name and label values"},
        ErrorCase{
            "SameLabelsInOtherOrder",
            {Family("m", MetricType::Gauge,
                    {Sample({{"a", "1"}, {"b", "2"}}, 1), Sample({{"b", "2"}, {"a", "1"}}, 2)})},
            "collected metric \"m\" { label:<name:\"a\" value:\"1\" > label:<name:\"b\" "
            "value:\"2\" > gauge:<value:2 > } was collected before with the same name and "
            "label values"},
        ErrorCase{"OtherHelp",
                  {Family("m", MetricType::Gauge, {Sample({}, 1)}, "first"),
                   Family("m", MetricType::Gauge, {Sample({{"s", "x"}}, 2)}, "second")},
                  "collected metric m label:<name:\"s\" value:\"x\" > gauge:<value:2 >  has help "
                  "\"second\" but should have \"first\""},
        ErrorCase{"OtherType",
                  {Family("m", MetricType::Counter, {Sample({}, 1)}),
                   Family("m", MetricType::Gauge, {Sample({{"s", "x"}}, 1.5e6)})},
                  "collected metric m label:<name:\"s\" value:\"x\" > gauge:<value:1.5e+06 >  "
                  "should be a Counter"},
        ErrorCase{"InvalidMetricName",
                  {Family("proftpd-up", MetricType::Gauge, {Sample({}, 1)})},
                  "\"proftpd-up\" is not a valid metric name"},
        ErrorCase{"InvalidLabelName",
                  {Family("m", MetricType::Gauge, {Sample({{"1st", "x"}}, 1)})},
                  "collected metric \"m\" { label:<name:\"1st\" value:\"x\" > gauge:<value:1 > } "
                  "has a label with an invalid name: 1st"},
        ErrorCase{"ReservedLabelName",
                  {Family("m", MetricType::Gauge, {Sample({{"__name__", "x"}}, 1)})},
                  "collected metric \"m\" { label:<name:\"__name__\" value:\"x\" > gauge:<value:1 "
                  "> } has a label with an invalid name: __name__"},
        ErrorCase{"RepeatedLabelName",
                  {Family("m", MetricType::Gauge, {Sample({{"s", "x"}, {"s", "y"}}, 1)})},
                  "collected metric \"m\" { label:<name:\"s\" value:\"x\" > label:<name:\"s\" "
                  "value:\"y\" > gauge:<value:1 > } has two or more labels with the same name: s"},
        ErrorCase{"LabelValueNotUtf8",
                  {Family("m", MetricType::Gauge, {Sample({{"state", "RE\xffTR"}}, 1)})},
                  "collected metric \"m\" { label:<name:\"state\" value:\"RE\\377TR\" > "
                  "gauge:<value:1 > } has a label named \"state\" whose value is not utf8: "
                  "\"RE\\xffTR\""},
        ErrorCase{"SummaryWithQuantileLabel",
                  {Family("s", MetricType::Summary, {Sample({{"quantile", "0.5"}}, 0)})},
                  "collected metric \"s\" { label:<name:\"quantile\" value:\"0.5\" > "
                  "summary:<sample_count:0 sample_sum:0 > } must not have an explicit "
                  "\"quantile\" label"},
        ErrorCase{"CounterNamedLikeAHistogramSeries",
                  {Family("h", MetricType::Histogram, {Sample({}, 0)}),
                   Family("h_bucket", MetricType::Counter, {Sample({}, 0)})},
                  "collected metric named \"h_bucket\" collides with previously collected "
                  "histogram named \"h\""},
        ErrorCase{"SummaryAfterItsCountSeries",
                  {Family("s_count", MetricType::Counter, {Sample({}, 0)}),
                   Family("s", MetricType::Summary, {Sample({}, 0)})},
                  "collected histogram or summary named \"s\" collides with previously collected "
                  "metric named \"s_count\""},
        ErrorCase{"EveryFailureListed",
                  {Family("u", MetricType::Counter, {Sample({}, 1), Sample({}, 2), Sample({}, 3)}),
                   Family("ok", MetricType::Gauge, {Sample({}, 1)})},
                  "2 error(s) occurred:\n"
                  "* collected metric \"u\" { counter:<value:2 > } was collected before with the "
                  "same name and label values\n"
                  "* collected metric \"u\" { counter:<value:3 > } was collected before with the "
                  "same name and label values"}),
    [](const auto& info) { return info.param.name; });

// If the empty counter had counted, the gauge after it would fail for its type and its help, as in
// the OtherType and OtherHelp rows.
TEST(GatherFamilies, EmptyFamilyDoesNotFixTypeOrHelp) {
  // A family without samples is as if it had never been collected.
  auto gathered = GatherFamilies({Family("m", MetricType::Counter, {}, "first"),
                                  Family("m", MetricType::Gauge, {Sample({}, 1)}, "second")});
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  EXPECT_EQ(gathered.value().at(0).type, MetricType::Gauge);
  EXPECT_EQ(gathered.value().at(0).help, "second");
}

}  // namespace
}  // namespace qm::metrics
