// The registry: collectors are called in registration order with the scrape they serve, a snapshot
// of the list does not see later registrations, and the gather merges what they all emitted,
// refusing the whole of it when two of them clash or one throws.
#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/samples.h"

namespace qm::metrics {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using qm::testing::Sample;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Emits one gauge family named after itself per call, with the label `s` when one is given, and
// remembers the scrapes it was called for.
class NamedMetric : public Metric {
 public:
  explicit NamedMetric(std::string name, std::string label = {}, double value = 1)
      : name_(std::move(name)), label_(std::move(label)), value_(value) {}
  void Collect(const Scrape& scrape, SampleSink& sink) override {
    scrapes_.push_back(scrape);
    std::vector<prometheus::ClientMetric::Label> labels;
    if (!label_.empty()) labels.push_back({"s", label_});
    sink.push_back({name_, "help", MetricType::Gauge, {Sample(labels, value_)}});
  }
  const std::vector<Scrape>& scrapes() const { return scrapes_; }

 private:
  std::string name_;
  std::string label_;
  double value_;
  std::vector<Scrape> scrapes_;
};

class ThrowingMetric : public Metric {
 public:
  void Collect(const Scrape&, SampleSink&) override { throw std::runtime_error("collector broke"); }
};

std::vector<std::string> Names(const SampleSink& families) {
  std::vector<std::string> names;
  for (const auto& family : families) names.push_back(family.name);
  return names;
}

TEST(Registry, CollectsNothingWhenEmpty) {
  Registry registry;
  SampleSink sink;
  registry.Collect({}, sink);
  EXPECT_THAT(sink, IsEmpty());
  EXPECT_THAT(registry.GetMetrics(), IsEmpty());
  auto gathered = Gather(registry, {});
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  EXPECT_THAT(gathered.value(), IsEmpty());
}

TEST(Registry, CallsCollectorsInRegistrationOrderAndTwiceWhenRegisteredTwice) {
  Registry registry;
  auto b = std::make_shared<NamedMetric>("b");
  registry.Register(b);
  registry.Register(std::make_shared<NamedMetric>("a"));
  registry.Register(b);
  SampleSink sink;
  registry.Collect({}, sink);
  EXPECT_THAT(Names(sink), ElementsAre("b", "a", "b"));
}

// Each collector gets the scrape it works for: its deadline, the time it was given and whether
// its client has gone.
TEST(Registry, HandsEveryCollectorTheScrape) {
  Registry registry;
  auto first = std::make_shared<NamedMetric>("first");
  auto second = std::make_shared<NamedMetric>("second");
  registry.Register(first);
  registry.Register(second);
  Scrape scrape;
  scrape.deadline = Scrape::Clock::now() + std::chrono::seconds(7);
  scrape.allowed = 7 * kSecond;
  scrape.client_gone = [] { return true; };
  SampleSink sink;
  registry.Collect(scrape, sink);
  for (const auto* metric : {first.get(), second.get()}) {
    ASSERT_EQ(metric->scrapes().size(), 1u);
    EXPECT_EQ(metric->scrapes()[0].deadline, scrape.deadline);
    EXPECT_EQ(metric->scrapes()[0].allowed, 7 * kSecond);
    EXPECT_TRUE(metric->scrapes()[0].ClientGone());
  }
}

TEST(Registry, SnapshotMissesLaterRegistrations) {
  Registry registry;
  registry.Register(std::make_shared<NamedMetric>("first"));
  const auto snapshot = registry.GetMetrics();
  registry.Register(std::make_shared<NamedMetric>("second"));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
}

TEST(Registry, GathersEveryCollectorAsOneCollection) {
  Registry registry;
  registry.Register(std::make_shared<NamedMetric>("c", "b", 1));
  registry.Register(std::make_shared<NamedMetric>("c", "a", 2));
  auto gathered = Gather(registry, {});
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  ASSERT_EQ(gathered.value().size(), 1u);
  const MetricFamily& family = gathered.value()[0];
  ASSERT_EQ(family.metric.size(), 2u);
  EXPECT_EQ(family.metric[0].label.at(0).value, "a");
  EXPECT_EQ(family.metric[1].label.at(0).value, "b");
}

TEST(Registry, SamplesOfACollectorRegisteredTwiceFailTheGather) {
  Registry registry;
  auto twice = std::make_shared<NamedMetric>("twice");
  registry.Register(twice);
  registry.Register(twice);
  EXPECT_FALSE(Gather(registry, {}).ok()) << "two samples with one name and label set";
}

TEST(Registry, ThrowingCollectorFailsTheGatherOnly) {
  Registry registry;
  registry.Register(std::make_shared<NamedMetric>("fine"));
  registry.Register(std::make_shared<ThrowingMetric>());
  auto gathered = Gather(registry, {});
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.error().message(), "error collecting metrics: collector broke");
  registry = Registry();
  registry.Register(std::make_shared<NamedMetric>("fine"));
  EXPECT_TRUE(Gather(registry, {}).ok());
}

// Collecting without waiting, for a scrape answered on the event loop. Each collector is one
// letter: q collects without waiting, w offers to but would wait this time, n never can, t
// throws.
class LoopMetric : public Metric {
 public:
  LoopMetric(char kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  void Collect(const Scrape&, SampleSink&) override { ++waited_; }
  bool CanCollectWithoutWaiting() const override { return kind_ != 'n'; }
  bool CollectWithoutWaiting(const Scrape&, SampleSink& sink) override {
    ++asked_;
    if (kind_ == 't') throw std::runtime_error("collector broke");
    if (kind_ != 'q') return false;
    sink.push_back({name_, "help", MetricType::Gauge, {Sample({}, 1)}});
    return true;
  }
  int asked() const { return asked_; }
  int waited() const { return waited_; }

 private:
  char kind_;
  std::string name_;
  int asked_ = 0;
  int waited_ = 0;
};

struct WithoutWaitingCase {
  std::string name;
  std::string collectors;  // one letter per collector, in registration order
  bool answered;           // gathered without waiting
  std::string asked;       // per collector, whether CollectWithoutWaiting was called: 1 or 0
  std::string error;       // the gather's error, when it was answered with one
};

class RegistryWithoutWaitingTest : public ::testing::TestWithParam<WithoutWaitingCase> {};

TEST_P(RegistryWithoutWaitingTest, AnswersOnlyWhenEveryCollectorCollectsWithoutWaiting) {
  const WithoutWaitingCase& c = GetParam();
  Registry registry;
  std::vector<std::shared_ptr<LoopMetric>> metrics;
  for (std::size_t i = 0; i < c.collectors.size(); ++i) {
    metrics.push_back(std::make_shared<LoopMetric>(c.collectors[i], "m" + std::to_string(i)));
    registry.Register(metrics.back());
  }
  auto gathered = GatherWithoutWaiting(registry, {});
  ASSERT_EQ(gathered.has_value(), c.answered);
  std::string asked;
  for (const auto& metric : metrics) {
    asked += metric->asked() > 0 ? '1' : '0';
    EXPECT_LE(metric->asked(), 1);
    EXPECT_EQ(metric->waited(), 0) << "only the scrape queue collects with waiting";
  }
  EXPECT_EQ(asked, c.asked);
  if (!gathered) return;
  if (!c.error.empty()) {
    ASSERT_FALSE(gathered->ok());
    EXPECT_EQ(gathered->error().message(), c.error);
    return;
  }
  ASSERT_TRUE(gathered->ok()) << gathered->error().message();
  EXPECT_EQ(gathered->value().size(), c.collectors.size());
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, RegistryWithoutWaitingTest,
    ::testing::Values(WithoutWaitingCase{"NoCollectorsWaitForTheQueue", "", false, "", ""},
                      WithoutWaitingCase{"OneThatCollects", "q", true, "1", ""},
                      WithoutWaitingCase{"TwoThatCollect", "qq", true, "11", ""},
                      WithoutWaitingCase{"OneThatNeverCanSparesTheOthers", "qn", false, "00", ""},
                      WithoutWaitingCase{"OneThatWouldWaitEndsTheTry", "wq", false, "10", ""},
                      WithoutWaitingCase{"OneThatWouldWaitAfterAnother", "qw", false, "11", ""},
                      WithoutWaitingCase{"OneThatThrowsFailsTheGather", "qt", true, "11",
                                         "error collecting metrics: collector broke"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::metrics
