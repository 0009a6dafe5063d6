// What a scrape costs the limiter: the take alone (refused and granted) and a refused scrape with
// its 429 answer, through the bare step and through the Server's middleware chain, on 1 to 8
// threads at once.
#include <benchmark/benchmark.h>

#include <limits>
#include <memory>

#include "config/config.h"
#include "http/message.h"
#include "ratelimit/rate_limiter.h"
#include "server/ratelimit_middleware.h"
#include "server/server.h"

namespace {

constexpr qm::Duration kNeverRefills = 1000 * qm::kHour;

// An empty bucket shared by every thread of a benchmark.
std::shared_ptr<qm::RateLimiter> EmptyBucket() {
  static std::shared_ptr<qm::RateLimiter> limiter = [] {
    auto built = qm::NewRateLimiter(kNeverRefills, 1).value();
    built->TryTake();
    return built;
  }();
  return limiter;
}

void BM_TakeRefused(benchmark::State& state) {
  qm::RateLimiter& bucket = *EmptyBucket();
  for (auto _ : state) benchmark::DoNotOptimize(bucket.TryTake());
}
BENCHMARK(BM_TakeRefused)->ThreadRange(1, 8)->UseRealTime();

// Granted takes all hit one counter: the cost of contention on it.
void BM_TakeGranted(benchmark::State& state) {
  static std::shared_ptr<qm::RateLimiter> limiter =
      qm::NewRateLimiter(kNeverRefills, std::numeric_limits<std::int64_t>::max()).value();
  for (auto _ : state) benchmark::DoNotOptimize(limiter->TryTake());
}
BENCHMARK(BM_TakeGranted)->ThreadRange(1, 8)->UseRealTime();

void BM_RefusedScrapeStep(benchmark::State& state) {
  static const qm::server::HandlerFunc step = qm::server::Ratelimit(EmptyBucket());
  const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
  const std::vector<qm::server::HandlerFunc> no_steps;
  for (auto _ : state) {
    qm::http::Response response;
    qm::server::Request call{request, response, qm::Error(), no_steps};
    step(call);
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_RefusedScrapeStep)->ThreadRange(1, 8)->UseRealTime();

// As the listener calls it: a Request made per call, the chain run, the 429 written.
void BM_RefusedScrapeServer(benchmark::State& state) {
  static qm::server::Server* server = [] {
    auto* s = new qm::server::Server("quay_meter", "bench", qm::config::defaultCommonConfig());
    s->Use({qm::server::Ratelimit(EmptyBucket())});
    return s;
  }();
  const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
  for (auto _ : state) {
    qm::http::Response response;
    server->ServeHTTP(request, response);
    if (response.status != 429) state.SkipWithError("the scrape was not refused");
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_RefusedScrapeServer)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
