// A periodic timer that drops the ticks nobody waited for, and the tick source interface the
// token bucket's refill task reads from.
//
// Thread-safety: one thread calls Wait; Stop may be called from any thread, any number of times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gocompat/duration.h"

namespace qm {

// Where the refill task gets its ticks. Wait blocks until the next tick and returns true, or
// returns false once the source has been stopped; Stop wakes a blocked Wait.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual bool Wait() = 0;
  virtual void Stop() = 0;
};

// Ticks every period, the first one a period after construction, on the fixed phase of that
// first tick. A waiter that falls behind gets one tick and then the next one on the phase after
// now: missed ticks are never delivered late.
//
// A period below kMinTickPeriod ticks every kMinTickPeriod instead, so that a tiny period (1ns)
// cannot spin a core; each tick still counts as one tick.
class Ticker final : public TickSource {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Duration kMinTickPeriod = kMillisecond;

  explicit Ticker(Duration period);

  bool Wait() override;
  void Stop() override;

  // The period actually used for a requested one.
  static Duration EffectivePeriod(Duration period);
  // The first tick strictly after now on the phase of deadline (a tick that was due at or before
  // now), saturating at the clock's end rather than overflowing.
  static Clock::time_point NextDeadline(Clock::time_point deadline, Clock::time_point now,
                                        Duration period);

 private:
  const Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace qm
