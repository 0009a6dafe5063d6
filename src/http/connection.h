// One accepted connection, driven by asynchronous reads and writes on the listener's event loop:
// it reads requests one after the other, hands each to the handler and writes its response,
// until the peer closes, either side asks to close, a request is malformed (answered 400, 413 or
// 431, then closed) or the listener shuts down. A handler that throws is answered with 500 and the
// connection closed; the process goes on. A deferred answer (Response::later) comes back when the
// work that finishes it says so; the connection reads nothing meanwhile, so pipelined requests are
// answered in order.
//
// Whatever a client sends may end its connection, never the process: every step of a connection
// is guarded, and a request is parsed in those steps (the header by Beast's parser, a body by a
// BodyDiscarder), not in Beast's composed reads, whose exceptions would reach the event loop.
//
// The connection is a template over its stream: the TCP socket itself, or a TLS stream over a
// Beast tcp_stream, whose expiry bounds the handshake. A TLS connection starts from the client's
// first bytes (see TlsDetector) with its handshake, which ends the connection when it fails or
// outlasts the expiry.
//
// Memory: the connection object and its pending operations live in connection memory (see
// connection_memory.h). An idle plain connection holds its socket only, as its read buffer is
// given back once a request is answered; a TLS one keeps a buffer of up to 16 KiB. The parser,
// the request, the response and the linger timer exist while a request is in flight. Running out
// of memory while serving ends that connection, not the process.
//
// The steps are defined by phase: reading a request (connection_request.cpp), answering it
// (connection_answer.cpp) and the connection's lifecycle (connection.cpp), each compiled once for
// the two streams.
//
// Thread-safety: a Connection is used on the loop. While an answer is deferred, the work that
// finishes it may read the request from another thread; its completion comes back to the loop
// through a post, which orders the accesses.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/body_discarder.h"
#include "http/connection_memory.h"
#include "http/connection_set.h"
#include "http/message.h"

namespace qm::http {

// What every connection of a listener shares; owned by the listener, which outlives them.
struct ConnectionContext {
  ConnectionSet* connections;
  const Handler* handler;
  // Added to every answer that does not set the header itself (security headers).
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

template <class Stream>
inline constexpr bool kIsTlsStream = false;
template <class Next>
inline constexpr bool kIsTlsStream<boost::beast::ssl_stream<Next>> = true;

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A TLS handshake, counted from the accept, ends in this time or the connection is closed.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// The trace line of a failed or timed-out TLS handshake, naming the client and the reason.
void TraceHandshakeError(const boost::asio::ip::tcp::endpoint& peer,
                         const boost::system::error_code& ec);

// The trace line of a connection closed because memory ran out while serving it.
void TraceOutOfMemory(int fd) noexcept;

// The trace line of a connection closed because serving it failed in an unforeseen way.
void TraceFailure(int fd, const char* what) noexcept;

// The answer to a plain HTTP request on a TLS port.
Response PlainHttpOnTlsPort();

// Whether the first byte a client sent starts a plain HTTP request (a method in capitals); a TLS
// record starts with a content type from 20 to 24.
inline bool StartsPlainHttp(unsigned char first) { return first >= 'A' && first <= 'Z'; }

// The socket under a connection's stream.
inline boost::asio::ip::tcp::socket& RawSocket(boost::asio::ip::tcp::socket& socket) {
  return socket;
}
inline boost::asio::ip::tcp::socket& RawSocket(boost::beast::tcp_stream& stream) {
  return stream.socket();
}

// Runs the handler so that a failure becomes a 500 answer closing the connection (AnswerFailure);
// a status out of range is caught where every answer passes, before it is written.
void RunGuarded(const Handler& handler, const Request& request, Response& response, int fd);

// Replaces the response by the 500 answer that closes the connection, with the trace line that
// names the client of the socket `fd` and the failure.
void AnswerFailure(std::string_view failure, Response& response, int fd);

// The client's address as text, "unknown peer" when it cannot be had.
std::string PeerText(int fd);
// The IP address of the socket's peer (an IPv4-mapped one as IPv4); empty when it has none.
std::string PeerAddressText(int fd);

// True when the client has closed or reset the connection; reads nothing.
bool PeerGone(int fd);

template <class Stream>
class Connection final : public Closable,
                         public LaterAnswer::Waiter,
                         public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kIsTls = kIsTlsStream<Stream>;
  struct NoPeer {};
  // Only a TLS connection keeps its client's address: the stream's expiry closes the socket
  // before the trace line that names the client is written.
  using PeerAddress = std::conditional_t<kIsTls, boost::asio::ip::tcp::endpoint, NoPeer>;

 public:
  // owner is kept alive as long as the connection (the TLS context its stream uses); buffer
  // holds what the client sent before the connection took over.
  Connection(Stream stream, ConnectionContext context, std::shared_ptr<const void> owner = nullptr,
             boost::beast::flat_buffer buffer = {}, PeerAddress peer = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  // Registers the connection and waits for its first request.
  void Start();
  // TLS: registers the connection and runs the handshake over the client's first bytes. The
  // connection counts as idle until its handshake is done, so a client that stops half way is
  // closed at once by a shutdown, and the set may end it to make room for a newer handshake.
  void StartHandshake();
  // Registers the connection, sends `answer` at once and closes (plain HTTP on a TLS port).
  void StartWithAnswer(Response answer);
  void CloseNow() override;

 private:
  // Parses the header only: the body goes to a BodyDiscarder.
  using Parser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  // What one request needs while it is in flight.
  struct Exchange {
    Parser parser;
    BodyDiscarder body;
    Request request;
    Response response;
    std::string head;          // the answer's status line and fields, as sent
    int version = 11;          // of the request
    bool head_only = false;    // a HEAD request: the answer's body is announced, not sent
    bool keep_alive = false;   // the client asked to keep the connection
    bool refused = false;      // answered as malformed: the connection ends after the answer
    bool body_unread = false;  // too long to drop: the connection ends after the answer
    std::optional<boost::asio::steady_timer> linger_timer;
    std::unique_ptr<std::array<char, 4096>> scratch;  // only while lingering
  };

  // Lifecycle (connection.cpp).

  // Wraps a step of the connection: whatever it throws (running out of memory, a library's
  // refusal of what the client sent) ends this connection only. The wrapper keeps the connection
  // alive until the step has run; the operation that waits for it is allocated in connection
  // memory, beside the connection.
  template <class Step>
  auto Guarded(Step step);
  void Abandon();
  void HandshakeFailed(const boost::system::error_code& ec);
  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it: end our side, then read what is left for a moment.
  void Linger();
  void Drain(int reads_left);
  void Finish();
  void CloseSocket();
  auto& Socket() { return RawSocket(boost::beast::get_lowest_layer(stream_)); }
  int Fd() { return Socket().native_handle(); }

  // Reading a request (connection_request.cpp).

  // Waits for the next request.
  void AwaitRequest();
  void ReadSome(bool idle);
  // Collects the header block; `idle` until the first byte of this request has been seen.
  void ReadHead(bool idle);
  // The whole header block is in the buffer (or more than the limit allows): one call parses it.
  void ParseHead();
  void OnHead();
  // No route reads a body: it is read and dropped up to a bound, so that the connection can serve
  // the next request.
  void DropBody();
  // One read's worth at a time, so that a client sending a long body holds up no other client.
  void DrainBody();
  // The rest of the body is more than is worth reading: the request is answered and the
  // connection closed after the answer.
  void AnswerWithoutBody();
  void Reject(const boost::system::error_code& ec);

  // Answering it (connection_answer.cpp).

  // Answers a malformed request and ends the connection after the answer.
  void Refuse(Response answer);
  // Runs the handler, then answers at once or hands the deferred answer's way back on.
  void OnRequest();
  // From the thread that gave a deferred answer: writes it on the loop.
  void Answered(Response response, std::string failure) override;
  void Reply();
  void OnWritten(const boost::system::error_code& ec, bool keep);

  Stream stream_;
  const ConnectionContext context_;
  const std::shared_ptr<const void> owner_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Exchange> exchange_;  // while a request is in flight
  [[no_unique_address]] const PeerAddress peer_;
};

template <class Stream>
template <class Step>
auto Connection<Stream>::Guarded(Step step) {
  return WithConnectionMemory(
      [self = this->shared_from_this(), step = std::move(step)](auto&&... args) mutable {
        try {
          step(std::forward<decltype(args)>(args)...);
        } catch (const std::bad_alloc&) {
          TraceOutOfMemory(self->Fd());
          self->Abandon();
        } catch (const std::exception& e) {
          TraceFailure(self->Fd(), e.what());
          self->Abandon();
        } catch (...) {
          TraceFailure(self->Fd(), "unknown exception");
          self->Abandon();
        }
      });
}

// Compiled once, in the connection's own files.
extern template class Connection<boost::asio::ip::tcp::socket>;
extern template class Connection<TlsStream>;

}  // namespace qm::http
