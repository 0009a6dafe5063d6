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

namespace qm::config {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,           // asked for, neither required nor verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // verified when the client sends one
  kRequireAndVerifyClientCert,  // required and verified
};

// Protocol versions by their wire numbers, which are also OpenSSL's.
enum class TlsVersion { kTls10 = 0x0301, kTls11 = 0x0302, kTls12 = 0x0303, kTls13 = 0x0304 };

struct TlsServerConfig {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  std::vector<std::string> client_allowed_sans;  // empty: any certificate the mode accepts
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  std::vector<std::string> cipher_suites;  // OpenSSL names of TLS 1.2 suites; empty: defaults
  bool prefer_server_cipher_suites = true;
};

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
