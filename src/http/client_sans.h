// The subject alternative names of a client certificate, matched against an allowed list the way
// the web configuration format means it: an exact match of a DNS name, an IP address, an e-mail
// address or a URI.
//
// Thread-safety: pure functions.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace qm::http {

// The certificate's names as texts; IP addresses in their usual printed form (10.0.0.1, ::1).
std::vector<std::string> SubjectAltNames(X509* certificate);

// Whether any of the certificate's names is in allowed.
bool HasAllowedSan(X509* certificate, const std::vector<std::string>& allowed);

}  // namespace qm::http
