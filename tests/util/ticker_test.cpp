/*
 * Checks a periodic ticker in two layers: the deadline and period arithmetic with fixed time
 * points and no real waiting, then live tickers whose Wait must return true per tick and false
 * once Stop has been called.
 */
#include "util/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace qm {
namespace {

using Clock = Ticker::Clock;

Clock::time_point At(Duration ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

TEST(TickerNextDeadline, SkipsMissedTicksAndKeepsThePhase) {
  constexpr Duration kMax = std::numeric_limits<Duration>::max();
  struct Case {
    const char* name;
    Duration deadline, now, period, want;
  };
  // The expected deadline is the first one strictly after now that lies a whole number of periods
  // from the old deadline. With deadline 100 and period 100, now 350 gives 400, while now 400
  // gives 500, not 400. Where the sum would pass kMax, the result is kMax instead of a signed
  // overflow.
  const Case cases[] = {
      {"on time", 100, 100, 100, 200},
      {"a little late", 100, 130, 100, 200},
      {"several ticks late: one tick now, none owed", 100, 350, 100, 400},
      {"late by exactly whole periods", 100, 400, 100, 500},
      {"period of hours", 0, 5, 3 * kHour, 3 * kHour},
      {"saturates near the end of the clock", kMax - 50, kMax - 10, 100, kMax},
      {"largest period", 0, 0, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ticker::NextDeadline(At(c.deadline), At(c.now), c.period), At(c.want)) << c.name;
  }
}

TEST(TickerEffectivePeriod, RaisesOnlyPeriodsBelowTheFloor) {
  const std::pair<Duration, Duration> cases[] = {
      {1, Ticker::kMinTickPeriod},
      {Ticker::kMinTickPeriod - 1, Ticker::kMinTickPeriod},
      {Ticker::kMinTickPeriod, Ticker::kMinTickPeriod},
      {200 * kMillisecond, 200 * kMillisecond},
      {std::numeric_limits<Duration>::max(), std::numeric_limits<Duration>::max()},
  };
  for (const auto& [asked, used] : cases) EXPECT_EQ(Ticker::EffectivePeriod(asked), used) << asked;
}

TEST(Ticker, DeliversTicksUntilStopped) {
  Ticker ticker(Ticker::kMinTickPeriod);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker.Wait());
  ticker.Stop();
  // Stop came before this call, so Wait must remember it rather than only wake threads already
  // blocked.
  EXPECT_FALSE(ticker.Wait());
}

// A waiter blocked on a far deadline (here the end of the clock) must be released by Stop.
TEST(Ticker, StopReleasesAWaiterOfAFarTick) {
  for (Duration period : {kHour, std::numeric_limits<Duration>::max()}) {
    Ticker ticker(period);
    // Starts as true so that the final check passes only if Wait really returned false.
    bool ticked = true;
    std::thread waiter([&] { ticked = ticker.Wait(); });
    // Gives the waiter time to block inside Wait, so that Stop has to wake it; if the thread
    // starts late, Wait must still return false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ticker.Stop();
    // The join also orders the waiter's write to ticked before the read below, so the plain bool
    // needs no lock.
    waiter.join();
    EXPECT_FALSE(ticked) << period;
  }
}

}  // namespace
}  // namespace qm
