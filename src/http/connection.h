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
// Memory: an idle connection holds its socket and at most a small read buffer (on a plain
// connection, a kilobyte from its last answer until it is parked a second or two later); the
// parser, the request, the response and the linger timer exist while a request is in flight.
// Running out of memory while serving ends that connection, not the process.
//
// Thread-safety: a Connection is used on the loop. While an answer is deferred, the work that
// finishes it may read the request from another thread; its completion comes back to the loop
// through a post, which orders the accesses.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/body_discarder.h"
#include "http/connection_memory.h"
#include "http/connection_set.h"
#include "http/message.h"
#include "http/response_head.h"
#include "http/wire.h"
#include "text/ascii_case.h"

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

// Runs the handler (or the continuation of a deferred answer) so that a failure becomes a 500
// answer closing the connection; the trace line names the client of the socket `fd`.
void RunGuarded(const Handler& handler, const Request& request, Response& response, int fd);

// The client's address as text, "unknown peer" when it cannot be had.
std::string PeerText(int fd);
// The IP address of the socket's peer (an IPv4-mapped one as IPv4); empty when it has none.
std::string PeerAddressText(int fd);

// True when the client has closed or reset the connection; reads nothing.
bool PeerGone(int fd);

// The most pieces SendWithoutWaiting sends in one call; later ones are left for the caller.
inline constexpr std::size_t kMaxSendPieces = 4;

// Sends what the socket takes now, without waiting: the count of bytes sent (0 when it takes
// nothing now). A failure of the connection (a reset, a closed peer) is set in `ec`.
std::size_t SendWithoutWaiting(int fd, std::span<const boost::asio::const_buffer> pieces,
                               boost::system::error_code& ec);

template <class Stream>
class Connection final : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kIsTls = kIsTlsStream<Stream>;
  struct NoPeer {};
  // Only a TLS connection keeps its client's address: the stream's expiry closes the socket
  // before the trace line that names the client is written.
  using PeerAddress = std::conditional_t<kIsTls, boost::asio::ip::tcp::endpoint, NoPeer>;

 public:
  // owner is kept alive as long as the connection (the TLS context its stream uses); buffer
  // holds what the client sent before the connection took over.
  Connection(Stream stream, ConnectionContext context, std::shared_ptr<const void> owner = nullptr,
             ReadBuffer buffer = {}, PeerAddress peer = {})
      : stream_(std::move(stream)),
        context_(context),
        owner_(std::move(owner)),
        buffer_(std::move(buffer)),
        peer_(peer) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override { LeaveSet(); }

  // Registers the connection and waits for its first request.
  void Start() {
    if (!context_.connections->Add(this)) return CloseSocket();
    AwaitRequest();
  }

  // TLS: registers the connection and runs the handshake over the client's first bytes. The
  // connection counts as idle until its handshake is done, so a client that stops half way is
  // closed at once by a shutdown, and the set may end it to make room for a newer handshake.
  void StartHandshake() {
    if constexpr (kIsTls) {
      if (!context_.connections->AddHandshaking(this)) return CloseSocket();
      Guarded([this] {
        stream_.async_handshake(boost::asio::ssl::stream_base::server, buffer_.cdata(),
                                Guarded([this](const boost::system::error_code& ec, std::size_t) {
                                  if (ec) return HandshakeFailed(ec);
                                  context_.connections->MarkHandshakeDone(this);
                                  boost::beast::get_lowest_layer(stream_).expires_never();
                                  // A client sends nothing of its own before the handshake ends.
                                  buffer_.consume(buffer_.size());
                                  AwaitRequest();
                                }));
      })();
    }
  }

  // Registers the connection, sends `answer` at once and closes (plain HTTP on a TLS port).
  void StartWithAnswer(Response answer) {
    if (!context_.connections->Add(this)) return CloseSocket();
    Guarded([this, &answer] {
      if (!context_.connections->MarkBusy(this)) return Finish();
      exchange_ = MakeInConnectionMemory<Exchange>();
      Refuse(std::move(answer));
    })();
  }

  void CloseNow() override { CloseSocket(); }

  // A plain connection reading its next request into its buffer cancels that read and waits on
  // the socket instead, without the buffer.
  void Park() override {
    if (!idle_read_) return;
    parking_ = true;
    boost::system::error_code ignored;
    Socket().cancel(ignored);
  }

 private:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kKeptBuffer = 16 * 1024;
  // What a keep-alive connection keeps to read its next request into (a scrape's request fits;
  // a longer one is read on): a block that connection memory serves from its chunks.
  static constexpr std::size_t kIdleReadSize = 1024;

  // Parses the header only: the body goes to a BodyDiscarder.
  using Parser = boost::beast::http::request_parser<boost::beast::http::empty_body, ArenaAllocator>;
  static constexpr std::size_t kArenaSize = 1024;
  // Room for the head of an answer with a handful of fields.
  static constexpr std::size_t kHeadReserve = 384;
  // A body up to this size is sent from behind the head, in one piece with it.
  static constexpr std::size_t kBodyBehindHead = 512;

  // What one request needs while it is in flight. Beast's fields of the request and the head of
  // the answer come from its arena, which a request with a few short fields does not outgrow.
  struct Exchange {
    Exchange()
        : parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(Arena())),
          head(Arena()) {}
    ArenaAllocator Arena() { return ArenaAllocator(&arena); }

    // Declared first: the arena outlives the fields allocated from it.
    std::array<std::byte, kArenaSize> arena_bytes;
    std::pmr::monotonic_buffer_resource arena{arena_bytes.data(), arena_bytes.size()};
    Parser parser;
    BodyDiscarder body;
    Request request;
    Response response;
    std::pmr::string head;     // the answer's status line and fields (and a short body), as sent
    bool refused = false;      // answered as malformed: the connection ends after the answer
    bool body_unread = false;  // too long to drop: the connection ends after the answer
    std::optional<boost::asio::steady_timer> linger_timer;
    std::unique_ptr<std::array<char, 4096>> scratch;  // only while lingering
  };
  static_assert(sizeof(Exchange) <= connection_memory::kLargestBlock,
                "an exchange fits connection memory's largest blocks");

  auto& Socket() { return RawSocket(boost::beast::get_lowest_layer(stream_)); }
  int Fd() { return Socket().native_handle(); }

  // Wraps a step of the connection: whatever it throws (running out of memory, a library's
  // refusal of what the client sent) ends this connection only. The wrapper keeps the connection
  // alive until the step has run; the operation that waits for it is allocated in connection
  // memory, beside the connection.
  template <class Step>
  auto Guarded(Step step) {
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

  void Abandon() {
    exchange_.reset();
    Finish();
  }

  // Waits for the next request. A plain connection reads what has arrived and otherwise waits on
  // the socket, giving its read buffer back meanwhile; a TLS one reads through its stream, as the
  // request may already sit decrypted in the TLS engine, where waiting on the socket would not see
  // it.
  void AwaitRequest() {
    if (buffer_.size() != 0) return ReadHead(true);  // pipelined behind the last request
    if constexpr (kIsTls) {
      if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
      ReadSome(true);
    } else {
      ReadOrWait();
    }
  }

  // A new connection's first request has usually arrived by the time it is accepted, and a
  // socket that said it is readable has something: read it at once, without waiting on the
  // socket first.
  void ReadOrWait() {
    switch (ReadArrived()) {
      case Arrival::kSome:
        return ReadHead(true);
      case Arrival::kEnd:
        return Finish();
      case Arrival::kNone:
        break;
    }
    buffer_.shrink_to_fit();
    Socket().async_wait(boost::asio::socket_base::wait_read,
                        Guarded([this](const boost::system::error_code& ec) {
                          if (ec) return Finish();
                          ReadOrWait();
                        }));
  }

  enum class Arrival { kSome, kNone, kEnd };

  // Reads what has arrived on a plain connection, without waiting; kEnd when the client closed
  // or reset the connection.
  Arrival ReadArrived() {
    const auto space = buffer_.prepare(kIdleReadSize);
    const ssize_t n = ::recv(Fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return Arrival::kSome;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Arrival::kNone;
    return Arrival::kEnd;
  }

  // Waits for the next request on a keep-alive connection. A plain connection reads into the
  // buffer it kept from the last request: the loop finishes that read when the request arrives,
  // where waiting on the socket would re-arm it with a system call for every request. Parked (see
  // Park), it gives the buffer back and waits on the socket.
  void AwaitNextRequest() {
    if constexpr (kIsTls) {
      AwaitRequest();
    } else {
      if (buffer_.size() != 0) return ReadHead(true);  // pipelined behind the last request
      if (buffer_.capacity() > kIdleReadSize) buffer_.shrink_to_fit();
      idle_read_ = true;
      stream_.async_read_some(
          buffer_.prepare(kIdleReadSize),
          Guarded([this](const boost::system::error_code& ec, std::size_t n) {
            idle_read_ = false;
            const bool parked = std::exchange(parking_, false);
            if (parked && ec == boost::asio::error::operation_aborted && Socket().is_open()) {
              return AwaitRequest();
            }
            if (ec) return Finish();
            buffer_.commit(n);
            ReadHead(true);
          }));
    }
  }

  void ReadSome(bool idle) {
    stream_.async_read_some(
        buffer_.prepare(kReadSize),
        Guarded([this, idle](const boost::system::error_code& ec, std::size_t n) {
          if (ec) return Finish();
          buffer_.commit(n);
          ReadHead(idle);
        }));
  }

  // Collects the header block; `idle` until the first byte of this request has been seen.
  void ReadHead(bool idle) {
    if (idle && buffer_.size() != 0 && !context_.connections->MarkBusy(this)) return Finish();
    switch (HeaderBlockState(buffer_)) {
      case HeadState::kPartial:
        return ReadSome(buffer_.size() == 0 && idle);
      case HeadState::kMalformed:
        exchange_ = MakeInConnectionMemory<Exchange>();
        return Refuse(BadRequest());
      case HeadState::kReady:
        return ParseHead();
    }
  }

  // The whole header block is in the buffer (or more than the limit allows): one call parses it.
  void ParseHead() {
    DropEmptyContentLength(buffer_);
    exchange_ = MakeInConnectionMemory<Exchange>();
    Parser& parser = exchange_->parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec) return Reject(ec);
    OnHead();
  }

  void OnHead() {
    namespace http = boost::beast::http;
    Parser& parser = exchange_->parser;
    const auto& head = parser.get();
    if (!TransferCodingAccepted(head) || !HostAccepted(head)) return Refuse(BadRequest());
    if (const auto length = parser.content_length(); length && *length > kDiscardLimit) {
      return AnswerWithoutBody();
    }
    if (head.version() >= 11 && !parser.is_done() &&
        EqualsIgnoringAsciiCase(ToView(head[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::asio::async_write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                               Guarded([this](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) return Finish();
                                 DropBody();
                               }));
      return;
    }
    DropBody();
  }

  // No route reads a body: it is read and dropped up to a bound, so that the connection can serve
  // the next request.
  void DropBody() {
    Parser& parser = exchange_->parser;
    if (parser.is_done()) return OnRequest();
    exchange_->body = parser.chunked() ? BodyDiscarder::Chunked()
                                       : BodyDiscarder(parser.content_length().value_or(0));
    DrainBody();
  }

  // One read's worth at a time, so that a client sending a long body holds up no other client.
  void DrainBody() {
    BodyDiscarder& body = exchange_->body;
    buffer_.consume(body.Take(BufferText(buffer_)));
    switch (body.state()) {
      case BodyDiscarder::State::kReading:
        break;
      case BodyDiscarder::State::kDone:
        return OnRequest();
      case BodyDiscarder::State::kTooLong:
        return AnswerWithoutBody();
      case BodyDiscarder::State::kFieldsTooLarge:
        return Refuse(FieldsTooLarge());
      case BodyDiscarder::State::kMalformed:
        return Refuse(BadRequest());
    }
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            Guarded([this](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return Finish();  // nobody left to answer
                              buffer_.commit(n);
                              DrainBody();
                            }));
  }

  // The rest of the body is more than is worth reading: the request is answered and the
  // connection closed after the answer.
  void AnswerWithoutBody() {
    exchange_->body_unread = true;
    OnRequest();
  }

  void Reject(const boost::system::error_code& ec) {
    std::optional<Response> rejection = RejectionFor(ec);
    if (!rejection) return Finish();  // the peer went away mid-request: nobody to answer
    Refuse(std::move(*rejection));
  }

  void Refuse(Response answer) {
    context_.connections->MarkAnswering(this);
    exchange_->refused = true;
    exchange_->response = std::move(answer);
    Reply(11, false, false);
  }

  void OnRequest() {
    context_.connections->MarkAnswering(this);
    RequestMessage message = exchange_->parser.release();
    const int version = message.version();
    const bool keep_alive = message.keep_alive();
    Request& request = exchange_->request;
    Response& response = exchange_->response;
    if (!ToRequest(std::move(message), request)) return Refuse(BadRequest());
    request.client_address = [fd = Fd()] { return PeerAddressText(fd); };
    const bool head = request.method == "HEAD";
    RunGuarded(*context_.handler, request, response, Fd());
    Respond(version, head, keep_alive);
  }

  // After a handler or the continuation of a deferred answer: answers now, or waits for the work
  // that finishes the answer.
  void Respond(int version, bool head, bool keep_alive) {
    DeferredAnswer later = std::exchange(exchange_->response.later, nullptr);
    if (!later) return Reply(version, head, keep_alive);
    auto self = this->shared_from_this();
    later(AnswerLater(
        exchange_->request, [fd = Fd()] { return PeerGone(fd); },
        [self, version, head, keep_alive](Handler next) {
          boost::asio::post(
              self->stream_.get_executor(),
              self->Guarded([self, next = std::move(next), version, head, keep_alive] {
                self->Resume(next, version, head, keep_alive);
              }));
        }));
  }

  void Resume(const Handler& next, int version, bool head, bool keep_alive) {
    RunGuarded(next, exchange_->request, exchange_->response, Fd());
    Respond(version, head, keep_alive);
  }

  void Reply(int version, bool head_only, bool keep_alive) {
    Response& response = exchange_->response;
    if (response.abort) return Finish();
    const bool keep = keep_alive && !exchange_->refused && !exchange_->body_unread &&
                      !HasToken(response.headers.Get("Connection"), "close") &&
                      !context_.connections->Closing();
    Framing framing;
    framing.version = version >= 11 ? 11 : 10;
    const bool has_body = BodyAllowedForStatus(response.status);
    if (has_body) framing.content_length = response.body.size();
    if (framing.version == 11) {
      framing.connection = keep ? "" : "close";
    } else {
      framing.connection = keep ? "keep-alive" : "";
    }
    if (context_.headers != nullptr) {
      for (const auto& [name, value] : *context_.headers) {
        if (!response.headers.Has(name)) response.headers.Set(name, value);
      }
    }
    // The head of a HEAD answer announces the body without sending it.
    std::string_view body = !head_only && has_body ? response.body : std::string_view();
    std::pmr::string& head = exchange_->head;
    head.reserve(kHeadReserve + (body.size() <= kBodyBehindHead ? body.size() : 0));
    WriteResponseHead(response, framing, std::chrono::system_clock::now(), head);
    if (body.size() <= kBodyBehindHead) {
      head.append(body);
      body = {};
    }
    Send({boost::asio::buffer(head.data(), head.size()),
          boost::asio::buffer(body.data(), body.size())},
         keep);
  }

  // A plain connection sends what the socket takes at once itself: an answer sent whole (nearly
  // always) needs no write operation of the loop's. The step after it still runs in a turn of the
  // loop of its own: by then the client has usually sent its next request, which is read at once,
  // and nothing that this answer's caller holds is ended under it. What the socket did not take,
  // and a TLS answer, the loop writes as the socket takes it.
  void Send(std::array<boost::asio::const_buffer, 2> pieces, bool keep) {
    boost::beast::buffers_suffix<decltype(pieces)> rest(pieces);
    if constexpr (!kIsTls) {
      boost::system::error_code ec;
      rest.consume(SendWithoutWaiting(Fd(), pieces, ec));
      if (ec || boost::asio::buffer_size(rest) == 0) {
        return boost::asio::post(stream_.get_executor(),
                                 Guarded([this, ec, keep] { OnWritten(ec, keep); }));
      }
    }
    boost::asio::async_write(
        stream_, rest, Guarded([this, keep](const boost::system::error_code& ec, std::size_t) {
          OnWritten(ec, keep);
        }));
  }

  void HandshakeFailed(const boost::system::error_code& ec) {
    if constexpr (kIsTls) TraceHandshakeError(peer_, ec);
    Finish();
  }

  void OnWritten(const boost::system::error_code& ec, bool keep) {
    if (ec) {
      if (exchange_->response.on_write_error) exchange_->response.on_write_error(ec.message());
      return Finish();
    }
    if (exchange_->refused || exchange_->body_unread) return Linger();
    if (!keep) return Finish();
    exchange_.reset();
    if (!context_.connections->MarkIdle(this)) return Finish();
    AwaitNextRequest();
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it: end our side, then read what is left for a moment.
  void Linger() {
    LeaveSet();
    boost::system::error_code ec;
    Socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
    if (ec) return CloseSocket();
    exchange_->linger_timer.emplace(stream_.get_executor());
    exchange_->linger_timer->expires_after(std::chrono::milliseconds(500));
    exchange_->linger_timer->async_wait(
        Guarded([this](const boost::system::error_code&) { CloseSocket(); }));
    exchange_->scratch = std::make_unique<std::array<char, 4096>>();
    Drain(64);
  }

  void Drain(int reads_left) {
    if (reads_left == 0) return CloseSocket();
    // From the socket: what is left is thrown away, so a TLS stream need not decrypt it.
    Socket().async_read_some(
        boost::asio::buffer(*exchange_->scratch),
        Guarded([this, reads_left](const boost::system::error_code& ec, std::size_t) {
          if (ec) return CloseSocket();
          Drain(reads_left - 1);
        }));
  }

  void Finish() {
    LeaveSet();
    CloseSocket();
  }

  void CloseSocket() {
    if (exchange_ && exchange_->linger_timer) exchange_->linger_timer->cancel();
    boost::system::error_code ignored;
    if constexpr (kIsTls) {
      boost::beast::get_lowest_layer(stream_).close();  // its expiry timer too
    } else {
      Socket().close(ignored);
    }
  }

  static std::string_view ToView(boost::beast::string_view text) {
    return {text.data(), text.size()};
  }

  Stream stream_;
  const ConnectionContext context_;
  const std::shared_ptr<const void> owner_;
  ReadBuffer buffer_;
  ConnectionMemoryPtr<Exchange> exchange_;  // while a request is in flight
  bool idle_read_ = false;                  // reading a next request into the kept buffer
  bool parking_ = false;                    // that read is being cancelled to park
  [[no_unique_address]] const PeerAddress peer_;
};

}  // namespace qm::http
