// A token bucket: a bounded number of tokens, taken one per request without waiting and refilled
// by one per interval on a task of its own (never above the bucket size, no catch-up).
//
// Thread-safety: Get and TryTake may be called from any number of threads at once; Stop from any
// thread, any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "gocompat/duration.h"
#include "error/error.h"
#include "util/ticker.h"

namespace qm {

// The three fixed errors, each made once and compared by identity.
const Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const Error& ErrInvalidLimit();      // "invalid limit"
const Error& ErrRateLimited();       // "rate limited"

// The tokens are a counter bounded by the bucket size, changed by compare-and-swap, so that a
// bucket of any size costs the same few bytes and a take is a handful of instructions.
//
// The refill task runs until Stop or destruction; the service never stops it. Destroying the
// limiter stops and joins it. An interval below Ticker::kMinTickPeriod refills one token per
// kMinTickPeriod: the refill task never spins a core.
//
// Build it with NewRateLimiter, which checks the size and interval first.
class RateLimiter {
 public:
  RateLimiter(Duration interval, std::int64_t size, std::unique_ptr<TickSource> ticker);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: empty on success, ErrRateLimited when none was there. Never waits.
  Error Get();
  // The same test without an error value, for the hot path of the middleware.
  bool TryTake();
  // Stops the refill task and shuts the bucket: every later take fails.
  void Stop();

  Duration limit() const { return limit_; }
  std::int64_t size() const { return size_; }
  // Tokens in the bucket at this moment; only a snapshot under concurrent use.
  std::int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  // Puts one token unless the bucket is full; a token that does not fit is dropped.
  void put();
  void startRefreshTokens();

  std::atomic<std::int64_t> tokens_;
  const std::int64_t size_;
  const Duration limit_;
  std::unique_ptr<TickSource> ticker_;
  std::mutex stop_mu_;
  std::thread refill_;
};

// A full bucket of size tokens with its refill task started on a Ticker of the given interval;
// ErrLimitNotPositive when size <= 0 (checked first), ErrInvalidLimit when interval <= 0.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size);
// The same with a tick source of the caller's choosing.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    std::unique_ptr<TickSource> ticker);

}  // namespace qm
