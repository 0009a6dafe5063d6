#include "server/basic_auth_handler.h"

#include <utility>

namespace qm::server {
namespace {

void Unauthorized(http::Response& response) {
  response.headers.Set("WWW-Authenticate", "Basic");
  http::WriteError(response, 401, "Unauthorized");
}

}  // namespace

http::Handler WithBasicAuth(std::shared_ptr<http::BasicAuth> auth, http::Handler next) {
  auto route = std::make_shared<const http::Handler>(std::move(next));
  return [auth = std::move(auth), route](const http::Request& request, http::Response& response) {
    std::optional<http::Credentials> credentials =
        http::ParseBasicAuthorization(request.headers.Get("Authorization"));
    if (!credentials) return Unauthorized(response);
    if (auth->Cached(*credentials)) return (*route)(request, response);
    response.blocking = [auth, route, credentials = std::move(*credentials)](
                            const http::Request& request, http::Response& response) {
      if (!auth->Verify(credentials)) return Unauthorized(response);
      (*route)(request, response);
      // Already on the worker: a route's own blocking work (a scrape) runs right here.
      if (http::BlockingWork work = std::exchange(response.blocking, nullptr)) {
        work(request, response);
      }
    };
  };
}

}  // namespace qm::server
