#include "server/ratelimit_middleware.h"

#include <utility>

#include "config/flags.h"
#include "gocompat/duration.h"
#include "log/log.h"

namespace qm::server {

HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter) {
  log::Info("ratelimit middleware init");
  // The flag values, not the limiter's: the line is written even when no limiter was built.
  log::Debug("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
             FormatDuration(config::flags().rate_limit_interval), config::flags().rate_limit_size);
  return [limiter = std::move(limiter)](Request& request) {
    if (limiter && limiter->TryTake()) return;
    request.Error = ErrRateLimited();
    request.Fail(429);
  };
}

}  // namespace qm::server
