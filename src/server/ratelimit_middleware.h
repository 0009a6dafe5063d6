// The limiter step of the metrics path's middleware chain.
//
// Thread-safety: the returned step may run on any number of connection tasks at once; it only
// reads the limiter reference bound into it.
#pragma once

#include <memory>

#include "server/request.h"
#include "ratelimit/rate_limiter.h"

namespace qm::server {

// Logs the two start-up lines with the flag values and returns a step that takes a token per
// scrape, answering 429 "rate limited" when none is left. Without a limiter (it could not be
// built) the step refuses every scrape: an operator who asked for a limit never gets none.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter);

}  // namespace qm::server
