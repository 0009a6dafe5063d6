/*
 * Opens one loopback connection per call, runs a TLS handshake over it and reports what the peer
 * did. HttpsRequest only builds request text and hands it to TlsExchange, which sends it, reads
 * until the read fails or the peer closes, and parses the bytes as an HTTP reply.
 * TlsHandshakeThenSilence sends no application data and tells a server's close from its own
 * time-out. A failed connection or handshake comes back as a default result or false, not as an
 * exception.
 */
#include "integration/support/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qm::testing {

TlsReply TlsExchange(int port, const std::string& bytes, const TlsClientOptions& options) {
  TlsReply result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!options.ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr);
    // Loading the CA alone would not stop a client handshake; with SSL_VERIFY_PEER a chain that
    // fails verification makes SSL_connect fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!options.cert_file.empty()) {
    SSL_CTX_use_certificate_file(ctx.get(), options.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM);
  }
  const int fd = ConnectLoopback(port);
  if (fd < 0) return result;
  // Declared after ctx, so it is freed first. SSL_set_fd leaves the descriptor with the caller,
  // hence the explicit close at the end.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) == 1) {
    result.handshake = true;
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      result.server_cn = cn;
    }
    std::string raw;
    if (SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0) {
      char buf[16384];
      for (;;) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        // A close, an error and a time-out all end the loop here; bytes already read are kept and
        // parsed.
        if (n <= 0) {
          // A TLS 1.3 server refuses a client certificate after the client finished: the refusal
          // arrives as an alert in place of the first answer.
          if (raw.empty() && SSL_get_error(ssl.get(), n) == SSL_ERROR_SSL) result.handshake = false;
          break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
      }
    }
    result.reply = ParseHttpReply(raw);
  }
  // OpenSSL's error queue belongs to the thread, and SSL_get_error consults it, so entries left
  // here could distort the next exchange.
  ERR_clear_error();
  ::close(fd);
  return result;
}

// Of the options only ca_file is used here; no client certificate is sent.
bool TlsHandshakeThenSilence(int port, const TlsClientOptions& options, int bound_seconds) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!options.ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  const int fd = ConnectLoopback(port, bound_seconds);
  if (fd < 0) return false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  bool closed = false;
  if (SSL_connect(ssl.get()) == 1) {
    char buf[4096];
    // Cleared because an orderly close need not set errno, and a value left by the handshake could
    // pass for a time-out.
    errno = 0;
    // Session tickets that follow a TLS 1.3 handshake are taken in by the read; it ends when the
    // server closes, or when the socket's receive time-out passes.
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) {
    }
    closed = errno != EAGAIN && errno != EWOULDBLOCK;
  }
  ERR_clear_error();
  ::close(fd);
  return closed;
}

TlsReply HttpsRequest(int port, const std::string& method, const std::string& target,
                      const TlsClientOptions& options, const HeaderList& headers) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // The server's close is what ends the read loop in TlsExchange before the socket time-out.
  request += "Connection: close\r\n\r\n";
  return TlsExchange(port, request, options);
}

}  // namespace qm::testing
