#include "http/tls_detector.h"

#include <algorithm>
#include <boost/beast/core/detect_ssl.hpp>
#include <cstddef>
#include <new>
#include <utility>

#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A TLS record holds at most 2^14 bytes of plaintext (a ClientHello is sent as plaintext); a
// header announcing more is left for OpenSSL to refuse.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecord = (std::size_t{1} << 14) + 256;
// The most read at once while the first record comes, so the buffer grows with what arrives.
constexpr std::size_t kRecordReadSize = 1024;

// The bytes of the client's first record still to come: 0 once it is whole, or when its header
// announces more than a record may hold.
std::size_t MissingOfFirstRecord(const beast::flat_buffer& buffer) {
  const auto* bytes = static_cast<const unsigned char*>(buffer.cdata().data());
  const std::size_t have = buffer.size();
  if (have < kRecordHeader) return kRecordHeader - have;
  const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
  if (length > kMaxRecord) return 0;
  return have >= kRecordHeader + length ? 0 : kRecordHeader + length - have;
}

}  // namespace

TlsDetector::TlsDetector(tcp::socket socket, ConnectionContext context, TlsContextSource* tls)
    : stream_(std::move(socket)), context_(context), tls_(tls) {
  boost::system::error_code ignored;
  peer_ = stream_.socket().remote_endpoint(ignored);
}

template <class Step>
auto TlsDetector::Guarded(Step step) {
  return WithConnectionMemory(
      [self = shared_from_this(), step](const boost::system::error_code& ec, auto result) {
        try {
          step(*self, ec, result);
        } catch (const std::bad_alloc&) {
          TraceOutOfMemory(self->stream_.socket().native_handle());
          self->Close();
        } catch (const std::exception& e) {
          log::Trace("http: cannot serve a new connection: {}", e.what());  // no TLS session
          self->Close();
        }
      });
}

void TlsDetector::Start() {
  if (!context_.connections->Add(this)) return stream_.close();
  stream_.expires_after(kHandshakeTimeout);
  beast::async_detect_ssl(stream_, buffer_,
                          Guarded([](TlsDetector& self, const boost::system::error_code& ec,
                                     bool tls) { self.OnDetected(ec, tls); }));
}

void TlsDetector::CloseNow() { stream_.close(); }

void TlsDetector::OnDetected(const boost::system::error_code& ec, bool tls) {
  if (ec == beast::error::timeout) TraceHandshakeError(peer_, ec);
  if (ec) return Close();
  const auto* first = static_cast<const unsigned char*>(buffer_.cdata().data());
  // Bytes that are neither go to the handshake, which names the client and OpenSSL's reason.
  if (!tls && StartsPlainHttp(*first)) return AnswerPlainHttp();
  if (!tls) return HandOverToTls();
  AwaitFirstRecord();
}

void TlsDetector::AwaitFirstRecord() {
  const std::size_t missing = MissingOfFirstRecord(buffer_);
  if (missing == 0) return HandOverToTls();
  stream_.async_read_some(
      buffer_.prepare(std::min(missing, kRecordReadSize)),
      Guarded([](TlsDetector& self, const boost::system::error_code& ec, std::size_t n) {
        if (ec == beast::error::timeout) TraceHandshakeError(self.peer_, ec);
        if (ec) return self.Close();
        self.buffer_.commit(n);
        self.AwaitFirstRecord();
      }));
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
