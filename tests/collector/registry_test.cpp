// The collector registry: collectors are called in registration order, a snapshot of the list
// does not see later registrations, and the registry declares nothing itself.
#include "collector/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace qm::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Emits one gauge family named after itself per call.
class NamedMetric : public Metric {
 public:
  explicit NamedMetric(std::string name) : name_(std::move(name)) {}
  void Collect(SampleSink& sink) override {
    sink.push_back({name_, "help", prometheus::MetricType::Gauge, {prometheus::ClientMetric{}}});
  }

 private:
  std::string name_;
};

std::vector<std::string> Names(const std::vector<prometheus::MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& family : families) names.push_back(family.name);
  return names;
}

TEST(Registry, CollectsNothingWhenEmpty) {
  Registry registry;
  EXPECT_THAT(registry.Collect(), IsEmpty());
  EXPECT_THAT(registry.GetMetrics(), IsEmpty());
}

TEST(Registry, CallsCollectorsInRegistrationOrderAndTwiceWhenRegisteredTwice) {
  Registry registry;
  auto b = std::make_shared<NamedMetric>("b");
  registry.Register(b);
  registry.Register(std::make_shared<NamedMetric>("a"));
  registry.Register(b);
  EXPECT_THAT(Names(registry.Collect()), ElementsAre("b", "a", "b"));
}

TEST(Registry, SnapshotMissesLaterRegistrations) {
  Registry registry;
  registry.Register(std::make_shared<NamedMetric>("first"));
  const auto snapshot = registry.GetMetrics();
  registry.Register(std::make_shared<NamedMetric>("second"));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
}

TEST(Registry, ProcessRegistryIsOneObject) {
  EXPECT_EQ(&collectorRegistry(), &collectorRegistry());
}

TEST(Registry, SamplesOfACollectorRegisteredTwiceFailTheGather) {
  Registry registry;
  auto twice = std::make_shared<NamedMetric>("twice");
  registry.Register(twice);
  registry.Register(twice);
  metrics::MetricsRegistry metrics_registry;
  // The registry outlives the metrics registry here; hand it over without ownership.
  ASSERT_TRUE(
      metrics_registry
          .Register(std::shared_ptr<prometheus::Collectable>(std::shared_ptr<void>(), &registry))
          .ok());
  EXPECT_FALSE(metrics_registry.Gather().ok()) << "two samples with one name and label set";
}

TEST(Registry, ProcessRegistryIsAcceptedAsOneUncheckedCollector) {
  metrics::MetricsRegistry metrics_registry;
  EXPECT_TRUE(RegisterPrometheus(metrics_registry).ok());
  EXPECT_TRUE(metrics_registry.Gather().ok());
}

}  // namespace
}  // namespace qm::collector
