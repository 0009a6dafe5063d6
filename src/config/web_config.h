// The web configuration file: TLS, client certificates, security headers and basic-auth users,
// in the format the Prometheus exporters share. Decoded strictly: an unknown key, a key given
// twice or a value of the wrong type is an error naming the key and its line.
//
// Thread-safety: pure functions; a WebConfig is a plain value, read-only once loaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "http/tls_settings.h"

namespace qm::config {

using http::ClientAuth;
using http::TlsServerConfig;
using http::TlsVersion;

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // empty: plain HTTP
  // Header name and value, added to every answer; blank values are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> basic_auth_users;  // user name -> bcrypt hash
};

// Decodes the text of a web configuration file. An empty file is a valid one that changes
// nothing. Errors start with "line N: " where the line is known.
Result<WebConfig> DecodeWebConfig(std::string_view yaml);

// Reads and decodes the file at path. Errors in reading name the file; the caller names it for
// the others.
Result<WebConfig> LoadWebConfig(const std::string& path);

// Whether text has the shape of a bcrypt hash with one of the prefixes $2a$, $2b$ or $2y$.
bool IsBcryptHash(std::string_view text);

}  // namespace qm::config
