/*
 * Keeps the token count current without a timer. Each take locks the mutex, credits the whole
 * intervals since creation that are not yet counted, then spends one token if there is one. Stop
 * empties the bucket for good, and the factories reject a non-positive size or interval before
 * building.
 */
#include "ratelimit/rate_limiter.h"

#include <utility>

namespace qm {

const Error& ErrLimitNotPositive() {
  static const Error error("limit must be greater than zero");
  return error;
}

const Error& ErrInvalidLimit() {
  static const Error error("invalid limit");
  return error;
}

const Error& ErrRateLimited() {
  static const Error error("rate limited");
  return error;
}

// start_ is read through now_, so now_ must stay declared before it.
RateLimiter::RateLimiter(Duration interval, std::int64_t size, Now now)
    : size_(size), limit_(interval), now_(std::move(now)), start_(now_()), tokens_(size) {}

void RateLimiter::refill() {
  const std::chrono::nanoseconds elapsed = now_() - start_;
  // A clock that went back (only a test clock can) adds nothing.
  if (elapsed.count() <= 0) return;
  const std::int64_t ticks = elapsed.count() / limit_;
  const std::int64_t room = size_ - tokens_;
  const std::int64_t fresh = ticks - ticks_seen_;
  if (fresh <= 0) return;
  // Ticks count as seen even when the bucket has no room: with size 5, 3 tokens and 4 fresh ticks,
  // 2 are added and 2 are lost.
  ticks_seen_ = ticks;
  tokens_ += fresh < room ? fresh : room;
}

bool RateLimiter::TryTake() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  refill();
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

Error RateLimiter::Get() {
  if (TryTake()) return {};
  return ErrRateLimited();
}

void RateLimiter::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  tokens_ = 0;
}

std::int64_t RateLimiter::Available() {
  std::lock_guard lock(mu_);
  // A refill after Stop would put tokens back, so a stopped bucket skips it.
  if (!stopped_) refill();
  return tokens_;
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    RateLimiter::Now now) {
  if (size <= 0) return ErrLimitNotPositive();
  if (interval <= 0) return ErrInvalidLimit();
  return std::make_shared<RateLimiter>(interval, size, std::move(now));
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size) {
  return NewRateLimiter(interval, size, [] { return RateLimiter::Clock::now(); });
}

}  // namespace qm
