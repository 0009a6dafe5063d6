/*
 * Checks a token bucket that starts full, gives up one token per successful take and gains one per
 * whole interval, up to its size. Most cases use a clock moved by hand, so refills are tested to
 * the nanosecond without sleeping; one polls the real clock and one shares an atomic clock among
 * threads. A typical case builds a limiter, drains it, advances the clock and compares what can be
 * taken with the expected count. The limiter calls back into the test's clock, so that clock must
 * outlive its use.
 */
#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// A clock the test moves by hand; the bucket reads it at every take.
class ManualClock {
 public:
  // The closure captures `this`, so the limiter sees later calls of Advance, and this object must
  // stay in place while the limiter can still call it.
  RateLimiter::Now now() {
    return [this] { return at_; };
  }
  void Advance(std::chrono::nanoseconds by) { at_ += by; }

 private:
  // The start is one hour after the epoch, not zero; expected counts depend only on how far the
  // clock moves from here.
  RateLimiter::Clock::time_point at_{std::chrono::hours(1)};
};

// Callers pass a positive interval and size, because value() is read even after the expectation
// has failed.
std::shared_ptr<RateLimiter> ManualLimiter(Duration interval, std::int64_t size,
                                           ManualClock& clock) {
  auto limiter = NewRateLimiter(interval, size, clock.now());
  EXPECT_TRUE(limiter.ok());
  return limiter.value();
}

// Takes until a refusal or the cap. The cap is tested before Get, so reaching it costs no extra
// token: with 3 tokens and a cap of 1000, the fourth Get is refused and 3 is returned.
int Drain(RateLimiter& limiter, int at_most) {
  int taken = 0;
  while (taken < at_most && limiter.Get().ok()) ++taken;
  return taken;
}

TEST(NewRateLimiter, RefusesBadSizeFirstThenBadInterval) {
  struct Case {
    Duration interval;
    std::int64_t size;
    const Error* want;
  };
  // Rows with both values bad fix the order of the checks: {-kSecond, -1} must report the size.
  // The interval error appears only once the size is positive.
  const Case cases[] = {
      {0, 0, &ErrLimitNotPositive()},
      {-kSecond, -1, &ErrLimitNotPositive()},
      {kSecond, std::numeric_limits<std::int64_t>::min(), &ErrLimitNotPositive()},
      {-kSecond, 5, &ErrInvalidLimit()},
      {0, 5, &ErrInvalidLimit()},
      {std::numeric_limits<Duration>::min(), 1, &ErrInvalidLimit()},
  };
  for (const Case& c : cases) {
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok()) << c.interval << " " << c.size;
    EXPECT_TRUE(limiter.error() == *c.want) << limiter.error().message();
  }
}

TEST(NewRateLimiter, ErrorsHaveTheirTextsAndOneIdentityEach) {
  EXPECT_EQ(ErrLimitNotPositive().message(), "limit must be greater than zero");
  EXPECT_EQ(ErrInvalidLimit().message(), "invalid limit");
  EXPECT_EQ(ErrRateLimited().message(), "rate limited");
  // Equality goes by identity, not text: a new Error with the same words is a different error, so
  // callers must compare with the shared object.
  EXPECT_FALSE(Error("rate limited") == ErrRateLimited());
}

// Extreme but legal values: the bucket holds no per-token memory and its refill must not
// overflow.
TEST(NewRateLimiter, AcceptsExtremeValuesAndStartsFull) {
  struct Case {
    Duration interval;
    std::int64_t size;
  };
  const Case cases[] = {
      {1, 1}, {kSecond, 100}, {1000 * kHour, 3}, {std::numeric_limits<Duration>::max(), kMaxSize}};
  for (const Case& c : cases) {
    auto limiter = NewRateLimiter(c.interval, c.size);
    ASSERT_TRUE(limiter.ok()) << limiter.error().message();
    EXPECT_EQ(limiter.value()->limit(), c.interval);
    EXPECT_EQ(limiter.value()->size(), c.size);
    EXPECT_GE(limiter.value()->Available(), std::min<std::int64_t>(c.size, 1));
    EXPECT_TRUE(limiter.value()->Get().ok());
  }
}

TEST(RateLimiter, LetsABurstOfSizeThroughThenRefuses) {
  for (std::int64_t size : {1, 3, 100}) {
    ManualClock clock;
    auto limiter = ManualLimiter(kSecond, size, clock);
    // The clock stands still, so nothing refills, and the cap of 1000 lies above the largest size,
    // so the empty bucket ends the drain.
    EXPECT_EQ(Drain(*limiter, 1000), size);
    // Repeating the refusals shows that a refused take gives nothing back, through Get and TryTake
    // alike.
    for (int i = 0; i < 3; ++i) {
      Error refused = limiter->Get();
      EXPECT_TRUE(refused == ErrRateLimited()) << refused.message();
      EXPECT_FALSE(limiter->TryTake());
    }
  }
}

// The refills fall on the whole intervals counted from the bucket's creation, as the ticks of a
// timer started with it would: what matters is how many interval boundaries lie behind the take.
TEST(RateLimiter, EachWholeIntervalAddsOneTokenUpToTheSize) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    Duration interval;
    std::int64_t size;
    int taken_first;                        // tokens taken at the start
    std::vector<nanoseconds> steps;         // the clock moves by these, a look after each
    std::int64_t want_available;            // after the last step
  };
  const nanoseconds s(kSecond), us(kMicrosecond);
  // The phase row looks at s-1, s+1 and 2s nanoseconds after creation, which puts 0, 1 and 2
  // boundaries behind it; restarting the interval at a look would lose one. In the largest-size
  // row one token is missing and three boundaries pass, so adding before capping would exceed the
  // 64-bit range.
  const Case cases[] = {
      {"just before the first boundary", kSecond, 3, 3, {s - nanoseconds(1)}, 0},
      {"on the first boundary", kSecond, 3, 3, {s}, 1},
      {"two boundaries", kSecond, 3, 3, {2 * s + s / 2}, 2},
      {"more boundaries than room: the rest are dropped", kSecond, 3, 3, {10 * s}, 3},
      {"boundaries on a full bucket are dropped", kSecond, 3, 0, {5 * s}, 3},
      {"room for one", kSecond, 3, 1, {4 * s}, 3},
      {"size one", kSecond, 1, 1, {7 * s}, 1},
      {"half intervals add up on the phase of creation", kSecond, 5, 5,
       {s / 2, s / 2, s / 2, s / 2, s / 2}, 2},
      {"a look between boundaries neither adds nor moves the phase", kSecond, 5, 5,
       {s - nanoseconds(1), nanoseconds(2), s - nanoseconds(1)}, 2},
      {"tokens dropped on a full bucket are not owed later", kSecond, 2, 0,
       {10 * s}, 2},
      {"100 microseconds: ten per millisecond", 100 * kMicrosecond, 100, 100, {1000 * us}, 10},
      {"one nanosecond", 1, 1000, 1000, {nanoseconds(999)}, 999},
      {"largest size does not overflow", kSecond, kMaxSize, 1, {3 * s}, kMaxSize},
      {"largest interval never refills", std::numeric_limits<Duration>::max(), 2, 2,
       {std::chrono::hours(24 * 365)}, 0},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    auto limiter = ManualLimiter(c.interval, c.size, clock);
    EXPECT_EQ(Drain(*limiter, c.taken_first), c.taken_first) << c.name;
    std::int64_t have = 0;
    for (nanoseconds step : c.steps) {
      clock.Advance(step);
      // Looking after each step, not just the last, exposes a limiter that loses part of an
      // interval when it is read.
      have = limiter->Available();
    }
    EXPECT_EQ(have, c.want_available) << c.name;
  }
}

TEST(RateLimiter, AfterALongQuietSpellExactlySizePassInARow) {
  ManualClock clock;
  auto limiter = ManualLimiter(kSecond, 4, clock);
  Drain(*limiter, 4);
  clock.Advance(std::chrono::hours(1000));
  EXPECT_EQ(Drain(*limiter, 1000), 4);
  EXPECT_TRUE(limiter->Get() == ErrRateLimited());
  // The 1000 quiet hours leave no credit beyond the size: once the four are gone, one more second
  // yields exactly one token.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Drain(*limiter, 1000), 1);
}

// With the real clock: a drained bucket of one lets one more through after an interval.
TEST(RateLimiter, RefillsOnTheRealClock) {
  auto limiter = NewRateLimiter(20 * kMillisecond, 1);
  ASSERT_TRUE(limiter.ok());
  RateLimiter& bucket = *limiter.value();
  ASSERT_TRUE(bucket.Get().ok());
  bool passed = false;
  // Up to 1000 tries with 5 ms sleeps give a 20 ms refill about five seconds, so a slow machine
  // does not fail the test; the loop ends at the first success.
  for (int i = 0; i < 1000 && !passed; ++i) {
    passed = bucket.Get().ok();
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(passed) << "no token came back within five seconds";
}

// Many takers at once while the clock moves: every token goes to exactly one of them.
TEST(RateLimiter, ConcurrentTakesNeverExceedTheTokens) {
  // Together the threads make 4000 tries, more than the 300 tokens that the largest moving-clock
  // case can ever offer, and more than the 1000 of the fixed one.
  constexpr int kThreads = 8, kTriesEach = 500;
  struct Case {
    std::int64_t size;
    int intervals;  // whole intervals that pass while the takers run
  };
  for (const Case c : {Case{1000, 0}, Case{10, 0}, Case{100, 200}}) {
    // Atomic because the takers read it through the limiter while the main thread advances it.
    std::atomic<std::int64_t> clock_ns{0};
    auto limiter = NewRateLimiter(kSecond, c.size, [&clock_ns] {
                     return RateLimiter::Clock::time_point(
                         std::chrono::nanoseconds(clock_ns.load()));
                   }).value();
    std::atomic<std::int64_t> taken{0};
    // Holds the threads back until all are started, so that their takes overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int t = 0; t < kThreads; ++t) {
      takers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kTriesEach; ++i) {
          if (limiter->TryTake()) taken.fetch_add(1);
        }
      });
    }
    go = true;
    for (int i = 0; i < c.intervals; ++i) clock_ns.fetch_add(kSecond);
    // Joining first makes the count final; tokens taken plus tokens left can then be compared with
    // the supply.
    for (std::thread& t : takers) t.join();
    const std::int64_t accounted = taken.load() + limiter->Available();
    if (c.intervals == 0) {
      EXPECT_EQ(accounted, c.size) << "size " << c.size;
    } else {
      // With the clock moving, the sum depends on timing, since boundaries passed on a full bucket
      // add nothing. For size 100 and 200 intervals it lies between 100 and 300.
      EXPECT_LE(accounted, c.size + c.intervals) << "size " << c.size;
      EXPECT_GE(accounted, c.size) << "size " << c.size;
    }
  }
}

TEST(RateLimiter, StopShutsTheBucketForGood) {
  ManualClock clock;
  auto limiter = ManualLimiter(kSecond, 5, clock);
  limiter->Stop();
  // All five tokens were still unused, so this refusal comes from Stop and not from an empty
  // bucket; ten further seconds must not refill it either.
  EXPECT_TRUE(limiter->Get() == ErrRateLimited());
  clock.Advance(std::chrono::seconds(10));
  limiter->Stop();  // a second stop is harmless
  EXPECT_EQ(limiter->Available(), 0);
  EXPECT_FALSE(limiter->TryTake());
}

}  // namespace
}  // namespace qm
