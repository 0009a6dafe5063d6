/*
 * Takes a connection from registration to closed socket, turns failures into a 500 answer or a
 * trace line, and reads the peer's address and state from the socket descriptor. The start
 * functions register with the connection set, then wait for a request, run the handshake or send a
 * ready answer. Finish closes the socket at once, Linger only after a short drain that protects
 * the answer just sent. LaterAnswer's methods package a result for the waiter, which posts it back
 * to the event loop.
 */
#include "http/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

#include "http/listen_address.h"
#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void AnswerFailure(std::string_view failure, Response& response, int fd) {
  log::Trace("http: panic serving {}: {}", PeerText(fd), failure);
  Response error;
  WriteError(error, 500, "Internal Server Error");
  error.headers.Set("Connection", "close");
  // Replaced whole: headers, body or a deferral set before the handler threw are gone, so
  // OnRequest finds no later and replies at once.
  response = std::move(error);
}

void RunGuarded(const Handler& handler, const Request& request, Response& response, int fd) {
  std::string failure;
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) AnswerFailure(failure, response, fd);
}

bool LaterAnswer::ClientGone() const { return PeerGone(fd_); }

void LaterAnswer::Complete(Response response) const {
  // An empty failure text tells Answered that the response itself is to be sent.
  waiter_->Answered(std::move(response), std::string());
}

void LaterAnswer::Fail(std::exception_ptr error) const {
  std::string failure = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {  // said as a handler's failure of this kind is said
  }
  waiter_->Answered(Response(), std::move(failure));
}

void LaterAnswer::Drop() const {
  Response nothing;
  // Reply ends the connection on this flag instead of writing anything.
  nothing.abort = true;
  waiter_->Answered(std::move(nothing), std::string());
}

std::string PeerText(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return "unknown peer";
  tcp::endpoint endpoint;
  // The endpoint has room for an IPv4 or IPv6 address only; a longer one would overrun it in the
  // copy below.
  if (size > endpoint.capacity()) return "unknown peer";
  std::memcpy(endpoint.data(), &storage, size);
  endpoint.resize(size);
  return EndpointText(endpoint);
}

std::string PeerAddressText(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return {};
  tcp::endpoint endpoint;
  if (size > endpoint.capacity()) return {};
  std::memcpy(endpoint.data(), &storage, size);
  endpoint.resize(size);
  boost::asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

bool PeerGone(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  // A zero timeout keeps this from blocking. No event and a failed poll both count as a client
  // still there, while a client that only ended its sending side counts as gone (POLLRDHUP).
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TraceHandshakeError(const tcp::endpoint& peer, const boost::system::error_code& ec) {
  log::Trace("http: TLS handshake error from {}: {}", EndpointText(peer), ec.message());
}

// Called from Guarded's catch blocks, where another exception would escape to the event loop;
// building the peer's text allocates and may itself throw.
void TraceOutOfMemory(int fd) noexcept {
  try {
    log::Trace("http: out of memory serving {}; closing the connection", PeerText(fd));
  } catch (...) {  // nothing more can be said without memory
  }
}

void TraceFailure(int fd, const char* what) noexcept {
  try {
    log::Trace("http: error serving {}: {}; closing the connection", PeerText(fd), what);
  } catch (...) {  // the connection ends all the same
  }
}

Response PlainHttpOnTlsPort() {
  Response response;
  WriteError(response, 400, "Client sent an HTTP request to an HTTPS server.");
  return response;
}

// Starts nothing: Guarded needs shared_from_this, which works only once a shared_ptr owns the
// object.
template <class Stream>
Connection<Stream>::Connection(Stream stream, ConnectionContext context,
                               std::shared_ptr<const void> owner, boost::beast::flat_buffer buffer,
                               PeerAddress peer)
    : stream_(std::move(stream)),
      context_(context),
      owner_(std::move(owner)),
      buffer_(std::move(buffer)),
      peer_(peer) {}

template <class Stream>
Connection<Stream>::~Connection() {
  // Covers the paths that close without leaving the set, such as CloseNow; after Finish or Linger
  // it is a repeat.
  LeaveSet();
}

template <class Stream>
void Connection<Stream>::Start() {
  if (!context_.connections->Add(this)) return CloseSocket();
  AwaitRequest();
}

template <class Stream>
void Connection<Stream>::StartHandshake() {
  if constexpr (kIsTls) {
    if (!context_.connections->AddHandshaking(this)) return CloseSocket();
    // The outer guard covers starting the handshake, the inner one its completion, which runs
    // later from the event loop.
    Guarded([this] {
      stream_.async_handshake(asio::ssl::stream_base::server, buffer_.cdata(),
                              Guarded([this](const boost::system::error_code& ec, std::size_t) {
                                if (ec) return HandshakeFailed(ec);
                                context_.connections->MarkHandshakeDone(this);
                                // Left running, the handshake's expiry would also cut off later
                                // reads and writes.
                                boost::beast::get_lowest_layer(stream_).expires_never();
                                // A client sends nothing of its own before the handshake ends.
                                buffer_.consume(buffer_.size());
                                AwaitRequest();
                              }));
    })();
  }
}

template <class Stream>
void Connection<Stream>::StartWithAnswer(Response answer) {
  if (!context_.connections->Add(this)) return CloseSocket();
  // Invoked on the spot, so capturing answer by reference is sound. Refuse writes into exchange_,
  // which no request has created yet.
  Guarded([this, &answer] {
    if (!context_.connections->MarkBusy(this)) return Finish();
    exchange_ = std::make_unique<Exchange>();
    Refuse(std::move(answer));
  })();
}

template <class Stream>
void Connection<Stream>::CloseNow() {
  CloseSocket();
}

template <class Stream>
void Connection<Stream>::Abandon() {
  // Goes first so that a deferred answer still on its way back finds no exchange and does nothing.
  exchange_.reset();
  Finish();
}

template <class Stream>
void Connection<Stream>::HandshakeFailed(const boost::system::error_code& ec) {
  if constexpr (kIsTls) TraceHandshakeError(peer_, ec);
  Finish();
}

template <class Stream>
void Connection<Stream>::Linger() {
  LeaveSet();
  boost::system::error_code ec;
  Socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return CloseSocket();
  exchange_->linger_timer.emplace(stream_.get_executor());
  exchange_->linger_timer->expires_after(std::chrono::milliseconds(500));
  exchange_->linger_timer->async_wait(
      Guarded([this](const boost::system::error_code&) { CloseSocket(); }));
  exchange_->scratch = std::make_unique<std::array<char, 4096>>();
  // At most 64 reads of 4,096 bytes, 256 KiB in all, or 500 ms, whichever ends first.
  Drain(64);
}

template <class Stream>
void Connection<Stream>::Drain(int reads_left) {
  if (reads_left == 0) return CloseSocket();
  // From the socket: what is left is thrown away, so a TLS stream need not decrypt it.
  Socket().async_read_some(
      asio::buffer(*exchange_->scratch),
      Guarded([this, reads_left](const boost::system::error_code& ec, std::size_t) {
        if (ec) return CloseSocket();
        Drain(reads_left - 1);
      }));
}

template <class Stream>
void Connection<Stream>::Finish() {
  LeaveSet();
  CloseSocket();
}

template <class Stream>
void Connection<Stream>::CloseSocket() {
  // Otherwise the pending wait would keep the connection alive for the rest of the half second.
  // The cancelled wait still runs its handler, which closes again harmlessly.
  if (exchange_ && exchange_->linger_timer) exchange_->linger_timer->cancel();
  if constexpr (kIsTls) {
    boost::beast::get_lowest_layer(stream_).close();  // its expiry timer too
  } else {
    boost::system::error_code ignored;
    Socket().close(ignored);
  }
}

// The class and its lifecycle; the other phases instantiate their own steps.
template class Connection<tcp::socket>;
// Pairs with the header's extern template; another stream type needs its own line here and in
// connection_answer.cpp.
template class Connection<TlsStream>;

}  // namespace qm::http
