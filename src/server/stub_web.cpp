// Temporary stand-ins; replaced by the real limiter, landing page and icon.
#include "server/favicon.h"
#include "server/landing_page.h"
#include "server/ratelimit_middleware.h"

namespace qm {
// Each of these three builds its error on the first call and returns the same object afterwards,
// so the reference stays valid until static objects are destroyed at exit.
const Error& ErrLimitNotPositive() { static const Error e("limit must be greater than zero"); return e; }
const Error& ErrInvalidLimit() { static const Error e("invalid limit"); return e; }
const Error& ErrRateLimited() { static const Error e("rate limited"); return e; }
class RateLimiter {};
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration, std::int64_t) {
  return std::make_shared<RateLimiter>();
}
}  // namespace qm
namespace qm::server {
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter>) { return [](Request&) {}; }
// Answers 404 whatever the path or method, since the request is not looked at.
void LandingPageHandler::ServeHTTP(const http::Request&, http::Response& response) const {
  http::WriteError(response, 404, "404 page not found");
}
Result<LandingPageHandler> NewLandingPage(std::string, std::string, std::vector<LandingPageLinks>,
                                          std::string) {
  return LandingPageHandler("");
}
// A default string_view has a null data pointer and size 0, so a caller must go by the size before
// reading bytes.
std::string_view faviconData() { return {}; }
void favicon::ServeHTTP(const http::Request&, http::Response& response) const {
  http::WriteError(response, 404, "404 page not found");
}
}  // namespace qm::server
