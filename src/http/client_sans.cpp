/*
 * Lists the subject alternative names of an X.509 certificate as strings and tells whether one of
 * them is on an allow list. DNS names, mail addresses, URIs and IP addresses share one list that
 * does not record their kind.
 */
#include "http/client_sans.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace qm::http {
namespace {

// The length comes from the ASN.1 string, not from a terminator, so an embedded NUL stays in the
// result and takes part in comparisons.
std::string Ia5(const ASN1_IA5STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

std::string Ip(const ASN1_OCTET_STRING* address) {
  const int size = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (size == 4 && ::inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) return text;
  if (size == 16 && ::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) return text;
  return {};
}

}  // namespace

std::vector<std::string> SubjectAltNames(X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // Null when the extension is absent or cannot be decoded; the certificate then has no names.
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    switch (name->type) {
      case GEN_DNS:
        names.push_back(Ia5(name->d.dNSName));
        break;
      case GEN_EMAIL:
        names.push_back(Ia5(name->d.rfc822Name));
        break;
      case GEN_URI:
        names.push_back(Ia5(name->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD:
        if (std::string ip = Ip(name->d.iPAddress); !ip.empty()) names.push_back(std::move(ip));
        break;
      default:
        break;
    }
  }
  // The decoded list belongs to this function; the names were copied out of it.
  GENERAL_NAMES_free(general);
  return names;
}

bool HasAllowedSan(X509* certificate, const std::vector<std::string>& allowed) {
  const std::vector<std::string> names = SubjectAltNames(certificate);
  // The match is exact, case included, so IP addresses must be listed in the form inet_ntop
  // writes. An empty list on either side gives false.
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
  });
}

}  // namespace qm::http
