#include "server/basic_auth_handler.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qm::server {
namespace {

void Unauthorized(http::Response& response) {
  response.headers.Set("WWW-Authenticate", "Basic");
  http::WriteError(response, 401, "Unauthorized");
}

// The key under which a client's checks wait: its IPv4 address, or the /64 network of its IPv6
// address (one host commonly holds a whole /64); empty when the peer is gone.
std::string FairnessKey(const http::Request& request) {
  if (!request.client_address) return {};
  const std::string address = request.client_address();
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  boost::asio::ip::address_v6::bytes_type bytes = parsed.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The password checks waiting for the one bcrypt thread, taken in turn from each client (by
// FairnessKey): a client that sends wrong passwords as fast as it can delays another client's
// check by one bcrypt run for each client with checks waiting, instead of filling the queue.
// The thread is made with the first check, so that an exporter without basic auth, or whose
// scrapers' credentials are remembered, keeps no thread for it. Owned by the handler alone: the
// checks it runs hold only the shared state, so the thread is never joined by itself.
class PasswordChecks {
 public:
  PasswordChecks() = default;
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // On the loop. False when kPendingChecks checks in all, or kPendingChecksPerClient of this
  // client, are already waiting or running.
  bool TryPost(const std::string& client, std::function<void()> check) {
    bool start = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->pending >= kPendingChecks) return false;
      Client& queue = state_->clients[client];
      if (queue.pending >= kPendingChecksPerClient) return false;
      if (queue.waiting.empty()) state_->turns.push_back(client);
      queue.waiting.push_back(std::move(check));
      ++queue.pending;
      ++state_->pending;
      start = !std::exchange(state_->draining, true);
    }
    if (!start) return true;
    if (!pool_) pool_.emplace(1);
    boost::asio::post(*pool_, [state = state_] { Drain(*state); });
    return true;
  }

 private:
  struct Client {
    std::deque<std::function<void()>> waiting;
    std::size_t pending = 0;  // waiting or running
  };
  struct State {
    std::mutex mu;
    std::map<std::string, Client> clients;  // those with checks waiting or running
    std::deque<std::string> turns;          // clients with checks waiting, the next first
    std::size_t pending = 0;
    bool draining = false;  // the thread is taking checks
  };

  // On the bcrypt thread: runs the waiting checks, one of each client in turn, until none waits.
  static void Drain(State& state) {
    std::unique_lock lock(state.mu);
    while (!state.turns.empty()) {
      const std::string client = std::move(state.turns.front());
      state.turns.pop_front();
      Client& queue = state.clients[client];
      std::function<void()> check = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      if (!queue.waiting.empty()) state.turns.push_back(client);
      lock.unlock();
      check();
      lock.lock();
      --state.pending;
      if (--state.clients[client].pending == 0) state.clients.erase(client);
    }
    state.draining = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<boost::asio::thread_pool> pool_;  // last: joined before the state goes
};

// On the loop, after a check passed: the route answers as if it had been called at once, and an
// answer it defers in turn gets the same way back.
void ServeRoute(const http::Handler& route, const http::LaterAnswer& later) {
  http::Response response;
  try {
    route(later.request(), response);
  } catch (...) {
    return later.Fail(std::current_exception());
  }
  http::DeferredAnswer deferred = std::exchange(response.later, nullptr);
  if (!deferred) return later.Complete(std::move(response));
  try {
    deferred(later);
  } catch (...) {  // as a hand-off that throws on the listener's side: no answer
    later.Drop();
  }
}

}  // namespace

http::Handler WithBasicAuth(std::shared_ptr<http::BasicAuth> auth, http::Handler next,
                            boost::asio::any_io_executor loop) {
  auto route = std::make_shared<const http::Handler>(std::move(next));
  auto checks = std::make_shared<PasswordChecks>();
  return [auth = std::move(auth), route, checks, loop](const http::Request& request,
                                                       http::Response& response) {
    std::optional<http::Credentials> credentials =
        http::ParseBasicAuthorization(request.headers.Get("Authorization"));
    if (!credentials) return Unauthorized(response);
    if (std::optional<bool> known = auth->Remembered(*credentials)) {
      if (!*known) return Unauthorized(response);
      return (*route)(request, response);
    }
    auto check = [auth, route, loop,
                  credentials = std::move(*credentials)](const http::LaterAnswer& later) {
      if (!auth->Verify(credentials)) {
        http::Response refused;
        Unauthorized(refused);
        return later.Complete(std::move(refused));
      }
      boost::asio::post(loop, [route, later] { ServeRoute(*route, later); });
    };
    // The check starts when the listener hands over the way back, after this returns.
    response.later = [checks, client = FairnessKey(request),
                      check = std::move(check)](http::LaterAnswer later) mutable {
      const bool posted =
          checks->TryPost(client, [check = std::move(check), later]() mutable { check(later); });
      if (posted) return;
      http::Response busy;
      busy.headers.Set("Retry-After", "1");
      http::WriteError(busy, 503, "Service Unavailable");
      later.Complete(std::move(busy));
    };
  };
}

}  // namespace qm::server
