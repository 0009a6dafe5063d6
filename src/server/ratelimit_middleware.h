// The limiter step of the metrics path's middleware chain.
#pragma once

#include <memory>

#include "server/request.h"
#include "util/rate_limiter.h"

namespace qm::server {

// Logs the two start-up lines with the flag values and returns a step that takes a token per
// scrape, answering 429 "rate limited" when none is left.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace qm::server
