/*
 * Runs the rate-limit step directly on hand-made requests and looks at the error and response it
 * leaves behind. The limiter reads a clock that stands still, so the outcome depends on the number
 * of calls and not on how fast the test runs.
 */
#include "server/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include "ratelimit/rate_limiter.h"

namespace qm::server {
namespace {

// A clock that never moves: the bucket only empties.
RateLimiter::Clock::time_point Frozen() { return RateLimiter::Clock::time_point(); }

// The context is built from the members above it and must stay declared last, as members are
// initialised in declaration order.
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
  // With a limit of 2, the first two calls pass and leave the response untouched; the third and
  // fourth are refused.
  auto limiter = NewRateLimiter(kSecond, 2, Frozen);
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
