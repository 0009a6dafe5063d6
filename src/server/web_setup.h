// What the web configuration file switches on: TLS, basic auth and security headers. Loaded
// during HTTP set-up; a file that cannot be read or decoded, or names a certificate or key that
// cannot be loaded, ends start-up.
//
// Thread-safety: built on the main thread during start-up, read-only afterwards (the TLS source
// and the auth cache guard their own state).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/basic_auth.h"
#include "http/tls_context.h"
#include "error/error.h"

namespace qm::server {

struct WebSecurity {
  std::shared_ptr<http::TlsContextSource> tls;               // empty: plain HTTP
  std::shared_ptr<http::BasicAuth> auth;                     // empty: no authentication
  std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
};

// An empty path gives an empty WebSecurity. Errors name the file and the cause.
Result<WebSecurity> LoadWebSecurity(const std::string& path);

}  // namespace qm::server
