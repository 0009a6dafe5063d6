// One accepted connection, driven by asynchronous reads and writes on the listener's I/O thread:
// it reads requests one after the other, hands each to the handler and writes its response,
// until the peer closes, either side asks to close, a request is malformed (answered 400, 413 or
// 431, then closed) or the listener shuts down. A handler that throws is answered with 500 and the
// connection closed; the process goes on. A handler's blocking work goes to the worker, which
// hands the finished response back; the connection reads nothing meanwhile, so pipelined requests
// are answered in order.
//
// The connection is a template over its stream: the TCP socket itself, or a TLS stream over it.
// It reaches the socket under the stream with get_lowest_layer. A TLS connection first looks at
// the client's first bytes: a plain HTTP request gets 400 and is closed; anything else goes to
// the TLS handshake, which ends the connection when it fails.
//
// Thread-safety: a Connection is used on the I/O thread, except for RunBlocking on the worker
// while the I/O side waits for it; the two hand over through posts, which order their accesses.
#pragma once

#include <poll.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/connection_set.h"
#include "http/message.h"
#include "http/response_head.h"
#include "http/wire.h"
#include "http/worker.h"
#include "text/ascii_case.h"
#include "util/call_context.h"

namespace qm::http {

// What every connection of a listener shares; owned by the listener, which outlives them.
struct ConnectionContext {
  ConnectionSet* connections;
  const Handler* handler;
  Worker* worker;
  // Added to every answer that does not set the header itself (security headers).
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

template <class Stream>
inline constexpr bool kIsTlsStream = false;
template <class Next>
inline constexpr bool kIsTlsStream<boost::beast::ssl_stream<Next>> = true;

// The trace line of a failed TLS handshake, naming the client and OpenSSL's reason.
void TraceHandshakeError(int fd, const boost::system::error_code& ec);

// The answer to a plain HTTP request on a TLS port.
Response PlainHttpOnTlsPort();

// Whether the first byte a client sent starts a plain HTTP request (a method in capitals); a TLS
// record starts with a content type from 20 to 24.
inline bool StartsPlainHttp(unsigned char first) { return first >= 'A' && first <= 'Z'; }

// Runs the handler (or blocking work) so that a failure becomes a 500 answer closing the
// connection; `peer` names the client in the trace line.
void RunGuarded(const std::function<void()>& run, Response& response,
                const std::function<std::string()>& peer);

// The client's address as text, "unknown peer" when it cannot be had.
std::string PeerText(int fd);

// True when the client has closed or reset the connection; reads nothing.
bool PeerGone(int fd);

template <class Stream>
class Connection final : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // owner is kept alive as long as the connection (the TLS context its stream uses).
  Connection(Stream stream, ConnectionContext context, std::shared_ptr<const void> owner = nullptr)
      : stream_(std::move(stream)), context_(context), owner_(std::move(owner)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the connection and waits for its first request.
  void Start() {
    if (!context_.connections->Add(this)) return CloseSocket();
    auto self = this->shared_from_this();
    // A fresh connection holds no buffer until it has something to read, so thousands of
    // connections that only wait cost little.
    Socket().async_wait(boost::asio::socket_base::wait_read,
                        [self](const boost::system::error_code& ec) {
                          if (ec) return self->Finish();
                          if constexpr (kIsTlsStream<Stream>) {
                            self->ReadFirstBytes();
                          } else {
                            self->ReadHead(true);
                          }
                        });
  }

  void CloseNow() override { CloseSocket(); }

 private:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kKeptBuffer = 16 * 1024;

  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  auto& Socket() { return boost::beast::get_lowest_layer(stream_); }
  int Fd() { return Socket().native_handle(); }

  // TLS only: the client's first bytes, read from the socket itself, decide between the
  // handshake and the answer for plain HTTP. The connection counts as idle until its handshake
  // is done, so a client that stops half way is closed at once by a shutdown.
  void ReadFirstBytes() {
    auto self = this->shared_from_this();
    Socket().async_read_some(buffer_.prepare(kReadSize),
                             [self](const boost::system::error_code& ec, std::size_t n) {
                               if (ec || n == 0) return self->Finish();
                               self->buffer_.commit(n);
                               self->OnFirstBytes();
                             });
  }

  void OnFirstBytes() {
    if constexpr (kIsTlsStream<Stream>) {
      const auto* first = static_cast<const unsigned char*>(buffer_.cdata().data());
      if (StartsPlainHttp(*first)) {
        if (!context_.connections->MarkBusy(this)) return Finish();
        rejected_ = true;
        plain_ = true;
        response_ = PlainHttpOnTlsPort();
        return Reply(11, false, false);
      }
      auto self = this->shared_from_this();
      stream_.async_handshake(boost::asio::ssl::stream_base::server, buffer_.cdata(),
                              [self](const boost::system::error_code& ec, std::size_t) {
                                if (ec) return self->HandshakeFailed(ec);
                                // A client sends nothing of its own before the handshake ends.
                                self->buffer_.consume(self->buffer_.size());
                                // The request may already sit decrypted in the TLS engine, where
                                // waiting on the socket would not see it: read through the stream.
                                self->ReadSome(true);
                              });
    }
  }

  void ReadIdle() {
    if (buffer_.size() != 0) return ReadHead(true);  // pipelined behind the last request
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    ReadSome(true);
  }

  void ReadSome(bool idle) {
    auto self = this->shared_from_this();
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self, idle](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return self->Finish();
                              self->buffer_.commit(n);
                              self->ReadHead(idle);
                            });
  }

  // Collects the header block; `idle` until the first byte of this request has been seen.
  void ReadHead(bool idle) {
    if (idle && buffer_.size() != 0 && !context_.connections->MarkBusy(this)) return Finish();
    if (!HeaderBlockReady(buffer_)) return ReadSome(buffer_.size() == 0 && idle);
    ParseHead();
  }

  void ParseHead() {
    namespace http = boost::beast::http;
    DropEmptyContentLength(buffer_);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](const boost::system::error_code& ec, std::size_t) {
                              if (ec) return self->Reject(ec);
                              self->OnHead();
                            });
  }

  void OnHead() {
    namespace http = boost::beast::http;
    const auto& head = parser_->get();
    if (head.version() >= 11 && !parser_->is_done() &&
        EqualsIgnoringAsciiCase(ToView(head[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto self = this->shared_from_this();
      boost::asio::async_write(stream_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                               [self](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) return self->Finish();
                                 self->ReadBody();
                               });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    auto self = this->shared_from_this();
    boost::beast::http::async_read(stream_, buffer_, *parser_,
                                   [self](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) return self->Reject(ec);
                                     self->OnRequest();
                                   });
  }

  void Reject(const boost::system::error_code& ec) {
    std::optional<Response> rejection = RejectionFor(ec);
    if (!rejection) return Finish();  // the peer went away mid-request: nobody to answer
    parser_.reset();
    rejected_ = true;
    response_ = std::move(*rejection);
    Reply(11, false, false);
  }

  void OnRequest() {
    auto message = parser_->release();
    parser_.reset();
    const int version = message.version();
    const bool keep_alive = message.keep_alive();
    request_ = Request{};
    response_ = Response{};
    if (!ToRequest(std::move(message), request_)) {
      rejected_ = true;
      response_ = BadRequest();
      return Reply(11, false, false);
    }
    const bool head = request_.method == "HEAD";
    RunGuarded([this] { (*context_.handler)(request_, response_); }, response_, Peer());
    if (!response_.blocking) return Reply(version, head, keep_alive);

    auto self = this->shared_from_this();
    context_.worker->Post(
        [self, version, head, keep_alive] { self->RunBlocking(version, head, keep_alive); });
  }

  // On the worker.
  void RunBlocking(int version, bool head, bool keep_alive) {
    auto self = this->shared_from_this();
    const int fd = Fd();
    if (PeerGone(fd)) {
      // Nobody waits for the answer: the work is dropped unrun.
      boost::asio::post(stream_.get_executor(), [self] { self->Finish(); });
      return;
    }
    BlockingWork work = std::move(response_.blocking);
    response_.blocking = nullptr;
    {
      CallContext call;
      call.abandoned = [fd] { return PeerGone(fd); };
      ScopedCall scope(std::move(call));
      RunGuarded([&] { work(request_, response_); }, response_, Peer());
    }
    response_.blocking = nullptr;  // blocking work cannot hand on more blocking work
    boost::asio::post(stream_.get_executor(), [self, version, head, keep_alive] {
      self->Reply(version, head, keep_alive);
    });
  }

  void Reply(int version, bool head, bool keep_alive) {
    if (response_.abort) return Finish();
    const bool keep = keep_alive && !rejected_ &&
                      !HasToken(response_.headers.Get("Connection"), "close") &&
                      !context_.connections->Closing();
    Framing framing;
    framing.version = version >= 11 ? 11 : 10;
    const bool has_body = BodyAllowedForStatus(response_.status);
    if (has_body) framing.content_length = response_.body.size();
    if (framing.version == 11) {
      framing.connection = keep ? "" : "close";
    } else {
      framing.connection = keep ? "keep-alive" : "";
    }
    if (context_.headers != nullptr) {
      for (const auto& [name, value] : *context_.headers) {
        if (!response_.headers.Has(name)) response_.headers.Set(name, value);
      }
    }
    head_block_ = FormatResponseHead(response_, framing, std::chrono::system_clock::now());
    auto self = this->shared_from_this();
    auto written = [self, keep](const boost::system::error_code& ec, std::size_t) {
      self->OnWritten(ec, keep);
    };
    if (head || !has_body || response_.body.empty()) {
      Write(boost::asio::buffer(head_block_), std::move(written));
    } else {
      // One gather write: a body of several megabytes is neither copied nor split by us.
      const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_block_),
                                                             boost::asio::buffer(response_.body)};
      Write(buffers, std::move(written));
    }
  }

  void HandshakeFailed(const boost::system::error_code& ec) {
    TraceHandshakeError(Fd(), ec);
    Finish();
  }

  // Through the stream; on the bare socket for the answer to plain HTTP on a TLS port.
  template <class Buffers, class Done>
  void Write(const Buffers& buffers, Done done) {
    if (plain_) {
      boost::asio::async_write(Socket(), buffers, std::move(done));
    } else {
      boost::asio::async_write(stream_, buffers, std::move(done));
    }
  }

  void OnWritten(const boost::system::error_code& ec, bool keep) {
    if (ec) {
      if (response_.on_write_error) response_.on_write_error(ec.message());
      return Finish();
    }
    if (rejected_) return Linger();
    if (!keep) return Finish();
    request_ = Request{};
    response_ = Response{};
    head_block_.clear();
    if (!context_.connections->MarkIdle(this)) return Finish();
    ReadIdle();
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // error reply before the client reads it: end our side, then read what is left for a moment.
  void Linger() {
    Leave();
    boost::system::error_code ec;
    Socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
    if (ec) return CloseSocket();
    timer_.emplace(stream_.get_executor());
    timer_->expires_after(std::chrono::milliseconds(500));
    auto self = this->shared_from_this();
    timer_->async_wait([self](const boost::system::error_code&) { self->CloseSocket(); });
    scratch_ = std::make_unique<std::array<char, 4096>>();
    Drain(64);
  }

  void Drain(int reads_left) {
    if (reads_left == 0) return CloseSocket();
    auto self = this->shared_from_this();
    // From the socket: what is left is thrown away, so a TLS stream need not decrypt it.
    Socket().async_read_some(boost::asio::buffer(*scratch_),
                             [self, reads_left](const boost::system::error_code& ec, std::size_t) {
                               if (ec) return self->CloseSocket();
                               self->Drain(reads_left - 1);
                             });
  }

  void Finish() {
    Leave();
    CloseSocket();
  }

  void Leave() {
    if (left_) return;
    left_ = true;
    context_.connections->Remove(this);
  }

  void CloseSocket() {
    if (timer_) timer_->cancel();
    boost::system::error_code ignored;
    Socket().close(ignored);
  }

  std::function<std::string()> Peer() {
    return [fd = Fd()] { return PeerText(fd); };
  }

  static std::string_view ToView(boost::beast::string_view text) {
    return {text.data(), text.size()};
  }

  Stream stream_;
  const ConnectionContext context_;
  const std::shared_ptr<const void> owner_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  Response response_;
  std::string head_block_;
  std::optional<boost::asio::steady_timer> timer_;
  std::unique_ptr<std::array<char, 4096>> scratch_;  // only while lingering
  bool rejected_ = false;
  bool plain_ = false;  // answering plain HTTP on a TLS port, on the bare socket
  bool left_ = false;
};

}  // namespace qm::http
