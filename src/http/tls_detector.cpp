#include "http/tls_detector.h"

#include <boost/beast/core/detect_ssl.hpp>
#include <new>
#include <utility>

#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

TlsDetector::TlsDetector(tcp::socket socket, ConnectionContext context, TlsContextSource* tls)
    : stream_(std::move(socket)), context_(context), tls_(tls) {
  boost::system::error_code ignored;
  peer_ = stream_.socket().remote_endpoint(ignored);
}

void TlsDetector::Start() {
  if (!context_.connections->Add(this)) return stream_.close();
  stream_.expires_after(kHandshakeTimeout);
  beast::async_detect_ssl(
      stream_, buffer_,
      WithConnectionMemory(
          [self = shared_from_this()](const boost::system::error_code& ec, bool tls) {
            try {
              self->OnDetected(ec, tls);
            } catch (const std::bad_alloc&) {
              TraceOutOfMemory(self->stream_.socket().native_handle());
              self->Close();
            } catch (const std::exception& e) {
              log::Trace("http: cannot serve a new connection: {}", e.what());  // no TLS session
              self->Close();
            }
          }));
}

void TlsDetector::CloseNow() { stream_.close(); }

void TlsDetector::OnDetected(const boost::system::error_code& ec, bool tls) {
  if (ec == beast::error::timeout) TraceHandshakeError(peer_, ec);
  if (ec) return Close();
  const auto* first = static_cast<const unsigned char*>(buffer_.cdata().data());
  // Bytes that are neither go to the handshake, which names the client and OpenSSL's reason.
  if (!tls && StartsPlainHttp(*first)) return AnswerPlainHttp();
  HandOverToTls();
}

void TlsDetector::HandOverToTls() {
  // The context of this moment (reloaded if its files changed) serves the connection to its end,
  // whatever later renewals bring.
  std::shared_ptr<asio::ssl::context> context = tls_->Current();
  auto connection = MakeConnection<Connection<TlsStream>>(
      TlsStream(std::move(stream_), *context), context_, context, std::move(buffer_), peer_);
  LeaveSet();
  connection->StartHandshake();
}

void TlsDetector::AnswerPlainHttp() {
  stream_.expires_never();
  auto connection = MakeConnection<Connection<tcp::socket>>(stream_.release_socket(), context_,
                                                            nullptr, std::move(buffer_));
  LeaveSet();
  connection->StartWithAnswer(PlainHttpOnTlsPort());
}

void TlsDetector::Close() {
  LeaveSet();
  if (stream_.socket().is_open()) stream_.close();
}

}  // namespace qm::http
