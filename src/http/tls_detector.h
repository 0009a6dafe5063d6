// The first moments of a connection on a TLS port. It waits for the client's first bytes with
// the bare socket, so that a connection that only waits costs no TLS state, and lets Beast's
// detect_ssl look at them: a plain HTTP request gets 400 on the socket, and a TLS client's first
// record (its ClientHello) is read whole, in a buffer that grows only with the bytes that come,
// before a TLS connection takes over for the handshake. So a client that stops half way through
// its hello holds a few hundred bytes, not the tens of kilobytes of a TLS session. The wait and
// the handshake share one expiry, counted from the accept; a client that lets it pass is named in
// one trace line and closed.
//
// Thread-safety: used on the listener's I/O thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "http/connection.h"
#include "http/connection_set.h"
#include "http/tls_context.h"

namespace qm::http {

class TlsDetector final : public Closable, public std::enable_shared_from_this<TlsDetector> {
 public:
  // tls gives the context of the moment the client's first bytes arrive; it outlives the
  // detector, as the listener owns both.
  TlsDetector(boost::asio::ip::tcp::socket socket, ConnectionContext context,
              TlsContextSource* tls);
  TlsDetector(const TlsDetector&) = delete;
  TlsDetector& operator=(const TlsDetector&) = delete;
  ~TlsDetector() override { LeaveSet(); }

  // Registers the connection (idle) and waits for the client's first bytes.
  void Start();
  void CloseNow() override;

 private:
  // Wraps a step so that a failure closes the connection and never leaves the loop.
  template <class Step>
  auto Guarded(Step step);
  void OnDetected(const boost::system::error_code& ec, bool tls);
  // Reads until the client's first record is whole, then hands over.
  void AwaitFirstRecord();
  void HandOverToTls();
  void AnswerPlainHttp();
  void Close();

  boost::beast::tcp_stream stream_;
  const ConnectionContext context_;
  TlsContextSource* const tls_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint peer_;
};

}  // namespace qm::http
