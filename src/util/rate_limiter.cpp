/*
 * Keeps a bucket of tokens that starts full: TryTake and Get remove one without waiting, and the
 * limiter's own thread puts one back per tick, up to size_. Both sides share one atomic count.
 * Stop ends the thread and leaves the bucket empty.
 */
#include "util/rate_limiter.h"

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

RateLimiter::RateLimiter(Duration interval, std::int64_t size, std::unique_ptr<TickSource> ticker)
    : tokens_(size), size_(size), limit_(interval), ticker_(std::move(ticker)) {
  refill_ = std::thread([this] { startRefreshTokens(); });
}

RateLimiter::~RateLimiter() { Stop(); }

bool RateLimiter::TryTake() {
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  // A failed exchange, even a spurious one, reloads have, so the check against 0 is repeated and
  // two takers cannot both get the last token.
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

Error RateLimiter::Get() {
  if (TryTake()) return {};
  return ErrRateLimited();
}

void RateLimiter::put() {
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have < size_) {
    if (tokens_.compare_exchange_weak(have, have + 1, std::memory_order_release,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
}

void RateLimiter::startRefreshTokens() {
  while (ticker_->Wait()) put();
}

void RateLimiter::Stop() {
  // Stop may run by hand and again from the destructor: the lock makes callers take turns, and
  // joinable skips a second join. The ticker stops first, as the thread leaves its loop only when
  // Wait returns false.
  std::lock_guard lock(stop_mu_);
  ticker_->Stop();
  if (refill_.joinable()) refill_.join();
  // No put can follow the join, so the bucket stays empty.
  tokens_.store(0, std::memory_order_relaxed);
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    std::unique_ptr<TickSource> ticker) {
  if (size <= 0) return ErrLimitNotPositive();
  if (interval <= 0) return ErrInvalidLimit();
  return std::make_shared<RateLimiter>(interval, size, std::move(ticker));
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size) {
  // Checked here as well, before a Ticker is built from interval.
  if (size <= 0) return ErrLimitNotPositive();
  if (interval <= 0) return ErrInvalidLimit();
  return NewRateLimiter(interval, size, std::make_unique<Ticker>(interval));
}

}  // namespace qm
