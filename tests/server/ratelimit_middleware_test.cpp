#include "server/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include "util/rate_limiter.h"

namespace qm::server {
namespace {

// No ticks ever: the bucket only empties.
class NoTicks final : public TickSource {
 public:
  bool Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
    return false;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct Call {
  http::Request request;
  http::Response response;
  std::vector<HandlerFunc> steps;
  Request context{request, response, qm::Error(), steps};
};

void ExpectRefused(const Call& call) {
  EXPECT_TRUE(call.context.Error == ErrRateLimited()) << call.context.Error.message();
  EXPECT_EQ(call.response.status, 429);
  EXPECT_EQ(call.response.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(call.response.body, "rate limited");
}

TEST(Ratelimit, PassesWhileTokensLastThenAnswers429) {
  auto limiter = NewRateLimiter(kSecond, 2, std::make_unique<NoTicks>());
  ASSERT_TRUE(limiter.ok());
  const HandlerFunc step = Ratelimit(limiter.value());
  for (int i = 0; i < 2; ++i) {
    Call call;
    step(call.context);
    EXPECT_FALSE(call.context.Error) << "scrape " << i;
    EXPECT_EQ(call.response.status, 200) << "scrape " << i;
    EXPECT_FALSE(call.response.headers.Has("Content-Type")) << "scrape " << i;
    EXPECT_EQ(call.response.body, "") << "scrape " << i;
  }
  for (int i = 0; i < 2; ++i) {
    Call call;
    step(call.context);
    ExpectRefused(call);
  }
}

// A limiter that could not be built must not leave the metrics path unguarded.
TEST(Ratelimit, WithoutALimiterRefusesEveryScrape) {
  const HandlerFunc step = Ratelimit(nullptr);
  for (int i = 0; i < 3; ++i) {
    Call call;
    step(call.context);
    ExpectRefused(call);
  }
}

}  // namespace
}  // namespace qm::server
