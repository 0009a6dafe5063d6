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

}  // namespace
}  // namespace qm::metrics
