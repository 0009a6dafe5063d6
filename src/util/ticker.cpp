#include "util/ticker.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

using Clock = Ticker::Clock;

// Long waits are cut into chunks: a deadline hundreds of years away is a legal period, and some
// wait primitives misbehave when handed time points near the end of the clock.
constexpr auto kMaxWaitChunk = std::chrono::hours(24);

Clock::time_point SaturatingAdd(Clock::time_point t, Duration d) {
  const Clock::rep room = std::numeric_limits<Clock::rep>::max() - t.time_since_epoch().count();
  if (d >= room) return Clock::time_point::max();
  return t + std::chrono::nanoseconds(d);
}

}  // namespace

Duration Ticker::EffectivePeriod(Duration period) { return std::max(period, kMinTickPeriod); }

Clock::time_point Ticker::NextDeadline(Clock::time_point deadline, Clock::time_point now,
                                       Duration period) {
  const Duration late = std::chrono::nanoseconds(now - deadline).count();
  return SaturatingAdd(now, period - late % period);
}

Ticker::Ticker(Duration period)
    : period_(EffectivePeriod(period)), next_(SaturatingAdd(Clock::now(), period_)) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    if (now >= next_) {
      next_ = NextDeadline(next_, now, period_);
      return true;
    }
    cv_.wait_until(lock, std::min(next_, now + kMaxWaitChunk));
  }
  return false;
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace qm
