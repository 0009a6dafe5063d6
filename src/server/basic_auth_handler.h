// Every route behind basic auth: the handler in front of the router.
//
// Credentials that passed before are let through at once on the I/O thread; any other check
// runs bcrypt, which takes tens of milliseconds, so it is handed on as blocking work and the
// route runs after it on the same worker.
//
// Thread-safety: the returned handler may run on any thread; it shares only the BasicAuth, which
// guards its own state.
#pragma once

#include <memory>

#include "http/basic_auth.h"
#include "http/message.h"

namespace qm::server {

// Answers 401 with "WWW-Authenticate: Basic" when the credentials are missing or wrong;
// otherwise hands the request to next.
http::Handler WithBasicAuth(std::shared_ptr<http::BasicAuth> auth, http::Handler next);

}  // namespace qm::server
