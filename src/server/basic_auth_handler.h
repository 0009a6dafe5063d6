// Every route behind basic auth: the handler in front of the router.
//
// Credentials whose outcome is remembered are answered at once on the event loop. Any other check
// runs bcrypt, which takes tens of milliseconds, on a thread of its own that is made with the
// first such check: the answer is deferred meanwhile, so neither the loop nor the scrapes wait
// for bcrypt. The checks wait in a queue per client (its IPv4 address, or its IPv6 /64) and the
// thread takes one of each client in turn, so a client flooding with wrong passwords does not
// lock out another whose password is not remembered yet. At most kPendingChecks checks wait or
// run at once, kPendingChecksPerClient of one client; a request past either gets 503 with
// "Retry-After: 1" at once, so a flood of wrong passwords costs a bounded queue and one core.
//
// Thread-safety: the returned handler runs on the event loop; the check runs on its own thread
// and shares only the BasicAuth, which guards its own state, and the queue, under its lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "http/basic_auth.h"
#include "http/message.h"

namespace qm::server {

// Checks waiting for or running bcrypt, in all and of one client; the next one is refused with
// 503.
inline constexpr std::size_t kPendingChecks = 16;
inline constexpr std::size_t kPendingChecksPerClient = 4;

// Answers 401 with "WWW-Authenticate: Basic" when the credentials are missing or wrong;
// otherwise hands the request to next, on `loop` (the listener's event loop) after a check.
http::Handler WithBasicAuth(std::shared_ptr<http::BasicAuth> auth, http::Handler next,
                            boost::asio::any_io_executor loop);

}  // namespace qm::server
