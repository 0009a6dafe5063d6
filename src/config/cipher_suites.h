// The cipher-suite names of web configuration files (the IANA names, as Go's TLS library spells
// them) and the names OpenSSL gives the same suites.
//
// Thread-safety: pure functions over a constant table.
#pragma once

#include <optional>
#include <string_view>

namespace qm::config {

struct CipherSuiteName {
  std::string_view openssl;  // the OpenSSL name, for a cipher list
  bool tls13 = false;        // a TLS 1.3 suite: always enabled, not configurable
};

// The suite a web configuration file may name; empty for an unknown or insecure name (RC4,
// 3DES, CBC with SHA-256 MACs are not offered, as in the files' reference implementation).
std::optional<CipherSuiteName> FindCipherSuite(std::string_view name);

}  // namespace qm::config
