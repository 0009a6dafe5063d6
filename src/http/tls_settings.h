// What a TLS server is set up with: its certificate and key files, how it treats client
// certificates, the protocol versions and cipher suites. The web configuration file fills it in;
// the listener builds its TLS contexts from it.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

namespace qm::http {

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

}  // namespace qm::http
