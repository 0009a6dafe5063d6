// A token bucket: a bounded number of tokens, taken one per request without waiting and refilled
// by one per interval on a task of its own (never above the bucket size, no catch-up).
//
// Thread-safety: Get may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "util/duration.h"
#include "util/error.h"

namespace qm {

class RateLimiter;

// The three fixed errors, each made once and compared by identity.
const Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const Error& ErrInvalidLimit();      // "invalid limit"
const Error& ErrRateLimited();       // "rate limited"

// A full bucket of size tokens with its refill task started; ErrLimitNotPositive when size <= 0
// (checked first), ErrInvalidLimit when interval <= 0.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size);

}  // namespace qm
