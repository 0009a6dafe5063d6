/*
 * Translates a configured cipher-suite name into OpenSSL's by a linear search of one constant
 * table, which is also the list of accepted names: what has no row is not found.
 */
#include "config/cipher_suites.h"

#include <array>
#include <utility>

namespace qm::config {
namespace {

// The views point at string literals, so a result copied out of the table stays valid for the
// whole run.
struct Row {
  std::string_view iana;
  CipherSuiteName openssl;
};

// The first three rows have the same name on both sides and set tls13; the others leave it false.
// TLS_RSA_WITH_AES_128_CBC_SHA, for example, gives AES128-SHA and false.
constexpr std::array kSuites = {
    Row{"TLS_AES_128_GCM_SHA256", {"TLS_AES_128_GCM_SHA256", true}},
    Row{"TLS_AES_256_GCM_SHA384", {"TLS_AES_256_GCM_SHA384", true}},
    Row{"TLS_CHACHA20_POLY1305_SHA256", {"TLS_CHACHA20_POLY1305_SHA256", true}},
    Row{"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", {"ECDHE-ECDSA-AES128-SHA"}},
    Row{"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", {"ECDHE-ECDSA-AES256-SHA"}},
    Row{"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {"ECDHE-RSA-AES128-SHA"}},
    Row{"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", {"ECDHE-RSA-AES256-SHA"}},
    Row{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {"ECDHE-ECDSA-AES128-GCM-SHA256"}},
    Row{"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", {"ECDHE-ECDSA-AES256-GCM-SHA384"}},
    Row{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {"ECDHE-RSA-AES128-GCM-SHA256"}},
    Row{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", {"ECDHE-RSA-AES256-GCM-SHA384"}},
    Row{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", {"ECDHE-ECDSA-CHACHA20-POLY1305"}},
    Row{"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", {"ECDHE-RSA-CHACHA20-POLY1305"}},
    Row{"TLS_RSA_WITH_AES_128_CBC_SHA", {"AES128-SHA"}},
    Row{"TLS_RSA_WITH_AES_256_CBC_SHA", {"AES256-SHA"}},
    Row{"TLS_RSA_WITH_AES_128_GCM_SHA256", {"AES128-GCM-SHA256"}},
    Row{"TLS_RSA_WITH_AES_256_GCM_SHA384", {"AES256-GCM-SHA384"}},
};

}  // namespace

// The comparison is exact, so a name in lower case or in OpenSSL's spelling of an older suite is
// not found.
std::optional<CipherSuiteName> FindCipherSuite(std::string_view name) {
  for (const Row& row : kSuites) {
    if (row.iana == name) return row.openssl;
  }
  return std::nullopt;
}

}  // namespace qm::config
