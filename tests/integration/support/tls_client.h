// A small TLS client for integration tests: one request on a new loopback connection, with an
// optional CA to verify the server against and an optional client certificate.
//
// Every wait is bounded (socket time-outs); nothing here retries.
#pragma once

#include <string>

#include "integration/support/harness.h"

namespace qm::testing {

struct TlsClientOptions {
  std::string ca_file;    // verify the server against this CA; empty: accept any certificate
  std::string cert_file;  // client certificate and key; empty: send none
  std::string key_file;
};

struct TlsReply {
  bool handshake = false;  // the TLS handshake completed (and, in TLS 1.3, was not refused)
  std::string server_cn;   // common name of the server's certificate
  HttpReply reply;         // status 0 when no answer came
};

// Sends bytes over TLS and reads until the server closes.
TlsReply TlsExchange(int port, const std::string& bytes, const TlsClientOptions& options);

// Completes a TLS handshake, then sends nothing and waits up to `bound_seconds` for the server to
// close the connection: true when the handshake completed and the server closed it in time.
bool TlsHandshakeThenSilence(int port, const TlsClientOptions& options, int bound_seconds);

// One HTTP/1.1 request over TLS with "Connection: close".
TlsReply HttpsRequest(int port, const std::string& method, const std::string& target,
                      const TlsClientOptions& options, const HeaderList& headers = {});

}  // namespace qm::testing
