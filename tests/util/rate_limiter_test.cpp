/*
 * Tests the token bucket: it starts full, gives each token to one taker, gains one token per tick
 * up to its size and gives nothing after a stop. Most tests drive it with ManualTicks, which
 * ManualLimiter moves into the limiter while the test keeps a raw pointer for firing. Fire and the
 * refill task's Wait meet under one mutex, so these tests read exact counts without sleeping. The
 * tests on the real timer can only check bounds or wait for a token with a time limit.
 */
#include "util/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();

// Ticks on demand. Fire returns once the refill task has handled the tick and is waiting again,
// so a test sees the token (or its absence) straight after.
class ManualTicks final : public TickSource {
 public:
  // A tick counts as handled only when the refill task comes back for the next one, since only
  // then has it finished with the token. After Fire(2) the first call takes a tick, the second
  // marks it handled and takes the other, and the third marks that one handled and sleeps, which
  // releases Fire.
  bool Wait() override {
    std::unique_lock lock(mu_);
    if (took_) {
      ++handled_;
      took_ = false;
      cv_.notify_all();
    }
    // The condition is tested before sleeping, so a tick or a stop that came earlier is not
    // missed.
    cv_.wait(lock, [this] { return pending_ > 0 || stopped_; });
    // A stop wins over ticks still pending; those are dropped.
    if (stopped_) return false;
    --pending_;
    took_ = true;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Wait and Fire sleep on the same condition variable, so waking just one thread could wake the
    // wrong one.
    cv_.notify_all();
  }
  void Fire(int ticks = 1) {
    std::unique_lock lock(mu_);
    pending_ += ticks;
    fired_ += ticks;
    cv_.notify_all();
    // Waiting releases the mutex, which lets the refill task into Wait. A timeout here returns
    // from Fire only, not from the calling test, and ASSERT requires that Fire return void.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return handled_ == fired_; }))
        << "the refill task did not take the ticks";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Whenever the mutex is free, fired_ equals pending_ + handled_, plus one while took_ is set.
  int pending_ = 0, fired_ = 0, handled_ = 0;
  bool took_ = false, stopped_ = false;
};

// A limiter whose ticks the test fires; ticks points into it.
std::shared_ptr<RateLimiter> ManualLimiter(std::int64_t size, ManualTicks*& ticks) {
  auto owned = std::make_unique<ManualTicks>();
  // Taken before the move, which leaves owned null. The pointer may be used only while the limiter
  // is alive.
  ticks = owned.get();
  auto limiter = NewRateLimiter(kSecond, size, std::move(owned));
  EXPECT_TRUE(limiter.ok());
  return limiter.value();
}

// The count is tested before Get, so at_most 0 takes nothing. The first refusal ends the loop.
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
  // The first two rows have both values wrong and expect the size error, which fixes the order of
  // the checks.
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
  // Equality is by identity, not by text: a new error with the same message is a different one.
  EXPECT_FALSE(Error("rate limited") == ErrRateLimited());
}

// Extreme but legal values: the bucket holds no per-token memory and the timer must neither
// overflow its deadline nor spin; destroying the limiter must end its refill task promptly.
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
    ManualTicks* ticks;
    auto limiter = ManualLimiter(size, ticks);
    // The limit of 1000 is well above the largest size, and no tick is fired, so the count is
    // exactly what the bucket held at the start.
    EXPECT_EQ(Drain(*limiter, 1000), size);
    for (int i = 0; i < 3; ++i) {
      Error refused = limiter->Get();
      EXPECT_TRUE(refused == ErrRateLimited()) << refused.message();
      EXPECT_FALSE(limiter->TryTake());
    }
  }
}

TEST(RateLimiter, EachTickAddsOneTokenUpToTheSize) {
  struct Case {
    const char* name;
    std::int64_t size;
    int taken_first;  // tokens taken before the ticks
    int ticks;
    std::int64_t want_available;
  };
  // In "room for one", 3 - 1 leaves 2 tokens; the first of four ticks fills the bucket and three
  // are dropped. With the largest size the first tick reaches the maximum again, and adding either
  // of the other two would overflow.
  const Case cases[] = {
      {"one tick after draining", 3, 3, 1, 1},
      {"two ticks after draining", 3, 3, 2, 2},
      {"more ticks than room: the rest are dropped", 3, 3, 10, 3},
      {"ticks on a full bucket are dropped", 3, 0, 5, 3},
      {"room for one", 3, 1, 4, 3},
      {"size one", 1, 1, 7, 1},
      {"largest size does not overflow", kMaxSize, 1, 3, kMaxSize},
  };
  for (const Case& c : cases) {
    ManualTicks* ticks;
    auto limiter = ManualLimiter(c.size, ticks);
    EXPECT_EQ(Drain(*limiter, c.taken_first), c.taken_first) << c.name;
    ticks->Fire(c.ticks);
    EXPECT_EQ(limiter->Available(), c.want_available) << c.name;
  }
}

TEST(RateLimiter, AfterALongQuietSpellExactlySizePassInARow) {
  ManualTicks* ticks;
  auto limiter = ManualLimiter(4, ticks);
  Drain(*limiter, 4);
  ticks->Fire(1000);
  EXPECT_EQ(Drain(*limiter, 1000), 4);
  EXPECT_TRUE(limiter->Get() == ErrRateLimited());
}

// With a real timer: a drained bucket of one lets one more through after a tick.
TEST(RateLimiter, RefillsOnTheTimer) {
  auto limiter = NewRateLimiter(20 * kMillisecond, 1);
  ASSERT_TRUE(limiter.ok());
  RateLimiter& bucket = *limiter.value();
  ASSERT_TRUE(bucket.Get().ok());
  bool passed = false;
  // At most 1000 tries 5 ms apart, against an interval of 20 ms, so a slow machine has ample time
  // and a fast one leaves early.
  for (int i = 0; i < 1000 && !passed; ++i) {
    passed = bucket.Get().ok();
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(passed) << "no token came back within five seconds";
}

// The tiniest interval refills as fast as the timer allows, and still never above the size.
TEST(RateLimiter, NeverHoldsMoreThanItsSize) {
  auto limiter = NewRateLimiter(1, 2);
  ASSERT_TRUE(limiter.ok());
  RateLimiter& bucket = *limiter.value();
  for (int round = 0; round < 50; ++round) {
    Drain(bucket, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read once, because the refill task keeps running and two reads could see different values.
    const std::int64_t have = bucket.Available();
    ASSERT_GE(have, 0);
    ASSERT_LE(have, 2);
  }
}

// Many takers at once: every token goes to exactly one of them.
TEST(RateLimiter, ConcurrentTakesNeverExceedTheTokens) {
  constexpr int kThreads = 8, kTriesEach = 500;
  struct Case {
    std::int64_t size;
    int ticks;  // fired while the takers run
  };
  // The 8 * 500 = 4000 tries outnumber the tokens in every case, 300 at most, so the takers really
  // compete for them.
  for (const Case c : {Case{1000, 0}, Case{10, 0}, Case{100, 200}}) {
    ManualTicks* ticks;
    auto limiter = ManualLimiter(c.size, ticks);
    std::atomic<std::int64_t> taken{0};
    // Holds the takers back until all threads exist, so that their takes overlap.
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
    for (int i = 0; i < c.ticks; ++i) ticks->Fire();
    // The threads use locals of this loop by reference, so they must end before the next round,
    // and the sum below needs their final count.
    for (std::thread& t : takers) t.join();
    const std::int64_t accounted = taken.load() + limiter->Available();
    if (c.ticks == 0) {
      EXPECT_EQ(accounted, c.size) << "size " << c.size;
    } else {
      // A tick that finds the bucket full adds nothing, so with size 100 and 200 ticks the total
      // may lie anywhere from 100 to 300.
      EXPECT_LE(accounted, c.size + c.ticks) << "size " << c.size;
      EXPECT_GE(accounted, c.size) << "size " << c.size;
    }
  }
}

TEST(RateLimiter, StopShutsTheBucketForGood) {
  ManualTicks* ticks;
  auto limiter = ManualLimiter(5, ticks);
  limiter->Stop();
  EXPECT_TRUE(limiter->Get() == ErrRateLimited());
  limiter->Stop();  // a second stop is harmless
  // The five tokens were never taken; stopping discards them.
  EXPECT_EQ(limiter->Available(), 0);
}

}  // namespace
}  // namespace qm
