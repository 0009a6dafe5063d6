// A token bucket: a bounded number of tokens, taken one per request without waiting and refilled
// by one at each whole interval since the bucket was made (never above the bucket size, no
// catch-up beyond it).
//
// The refill needs no task of its own: a take first adds the tokens of the whole intervals that
// have ended since the last take, on the fixed phase of the bucket's creation. The tokens are
// therefore exactly those a periodic timer started with the bucket would have put in, for any
// interval, a nanosecond as well as an hour.
//
// Thread-safety: Get, TryTake, Available and Stop may be called from any number of threads at once;
// one short lock guards the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "gocompat/duration.h"
#include "error/error.h"

namespace qm {

// The three fixed errors, each made once and compared by identity.
const Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const Error& ErrInvalidLimit();      // "invalid limit"
const Error& ErrRateLimited();       // "rate limited"

// Build it with NewRateLimiter, which checks the size and interval first.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the bucket reads the time; tests hand in a clock they move themselves.
  using Now = std::function<Clock::time_point()>;

  RateLimiter(Duration interval, std::int64_t size, Now now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: empty on success, ErrRateLimited when none was there. Never waits.
  Error Get();
  // The same test without an error value, for the hot path of the middleware.
  bool TryTake();
  // Shuts the bucket: every later take fails.
  void Stop();

  Duration limit() const { return limit_; }
  std::int64_t size() const { return size_; }
  // Tokens in the bucket at this moment, refill included; only a snapshot under concurrent use.
  std::int64_t Available();

 private:
  // Adds the tokens of the intervals that ended since the last refill; the caller holds mu_.
  void refill();

  const std::int64_t size_;
  const Duration limit_;
  const Now now_;
  const Clock::time_point start_;
  std::mutex mu_;
  std::int64_t tokens_;
  std::int64_t ticks_seen_ = 0;  // whole intervals from start_ to the last refill
  bool stopped_ = false;
};

// A full bucket of size tokens whose refills start one interval from now;
// ErrLimitNotPositive when size <= 0 (checked first), ErrInvalidLimit when interval <= 0.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size);
// The same on a clock of the caller's choosing.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    RateLimiter::Now now);

}  // namespace qm
