#include "server/basic_auth_handler.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <utility>

namespace qm::server {
namespace {

void Unauthorized(http::Response& response) {
  response.headers.Set("WWW-Authenticate", "Basic");
  http::WriteError(response, 401, "Unauthorized");
}

// The one bcrypt thread, made with the first check so that an exporter without basic auth, or
// whose scrapers' credentials are remembered, keeps no thread for it. Owned by the handler alone:
// the checks it runs hold only the shared count, so the thread is never joined by itself.
class PasswordChecks {
 public:
  PasswordChecks() = default;
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // On the loop. False when kPendingChecks checks are already waiting or running.
  bool TryPost(std::function<void()> check) {
    if (pending_->load() >= kPendingChecks) return false;
    pending_->fetch_add(1);
    if (!pool_) pool_.emplace(1);
    boost::asio::post(*pool_, [pending = pending_, check = std::move(check)] {
      check();
      pending->fetch_sub(1);
    });
    return true;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> pending_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<boost::asio::thread_pool> pool_;  // last: joined before the count goes
};

}  // namespace

http::Handler WithBasicAuth(std::shared_ptr<http::BasicAuth> auth, http::Handler next) {
  auto route = std::make_shared<const http::Handler>(std::move(next));
  auto checks = std::make_shared<PasswordChecks>();
  return [auth = std::move(auth), route, checks](const http::Request& request,
                                                 http::Response& response) {
    std::optional<http::Credentials> credentials =
        http::ParseBasicAuthorization(request.headers.Get("Authorization"));
    if (!credentials) return Unauthorized(response);
    if (std::optional<bool> known = auth->Remembered(*credentials)) {
      if (!*known) return Unauthorized(response);
      return (*route)(request, response);
    }
    auto check = [auth, route, credentials = std::move(*credentials)](http::ResumeAnswer resume) {
      const bool passed = auth->Verify(credentials);
      resume([passed, route](const http::Request& request, http::Response& response) {
        if (!passed) return Unauthorized(response);
        (*route)(request, response);
      });
    };
    // The check starts when the listener hands over the resume function, after this returns.
    response.suspend = [checks, check = std::move(check)](http::ResumeAnswer resume) mutable {
      const bool posted = checks->TryPost(
          [check = std::move(check), resume]() mutable { check(std::move(resume)); });
      if (posted) return;
      resume([](const http::Request&, http::Response& response) {
        response.headers.Set("Retry-After", "1");
        http::WriteError(response, 503, "Service Unavailable");
      });
    };
  };
}

}  // namespace qm::server
