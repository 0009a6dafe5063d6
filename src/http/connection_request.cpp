// A connection's reading of a request: waiting for it, its header block, and the body it drops.
#include <boost/asio/write.hpp>
#include <string_view>

#include "http/connection.h"
#include "http/wire.h"
#include "text/ascii_case.h"

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadSize = 4096;
// What a TLS connection keeps between requests at most.
constexpr std::size_t kKeptBuffer = 16 * 1024;

std::string_view ToView(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// A plain connection waits on the socket and gives its read buffer back meanwhile; a TLS one reads
// through its stream, as the request may already sit decrypted in the TLS engine, where waiting on
// the socket would not see it.
template <class Stream>
void Connection<Stream>::AwaitRequest() {
  // No read may start here: a client that sent its requests together may send nothing more, and
  // the wait would be for bytes already in hand.
  if (buffer_.size() != 0) return ReadHead(true);  // pipelined behind the last request
  if constexpr (kIsTls) {
    // The buffer is empty here, so shrinking gives up all its memory; at 16384 bytes or less it
    // stays for the next read.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    ReadSome(true);
  } else {
    buffer_.shrink_to_fit();
    Socket().async_wait(asio::socket_base::wait_read,
                        Guarded([this](const boost::system::error_code& ec) {
                          if (ec) return Finish();
                          ReadSome(true);
                        }));
  }
}

template <class Stream>
void Connection<Stream>::ReadSome(bool idle) {
  stream_.async_read_some(buffer_.prepare(kReadSize),
                          Guarded([this, idle](const boost::system::error_code& ec, std::size_t n) {
                            if (ec) return Finish();
                            buffer_.commit(n);
                            ReadHead(idle);
                          }));
}

template <class Stream>
void Connection<Stream>::ReadHead(bool idle) {
  // The idle flag lets MarkBusy run at a request's first bytes only. With an empty buffer the
  // connection stays idle, so a shutdown may still close it at once.
  if (idle && buffer_.size() != 0 && !context_.connections->MarkBusy(this)) return Finish();
  switch (HeaderBlockState(buffer_)) {
    case HeadState::kPartial:
      // Once bytes are in, later rounds pass false: after 10 bytes of a header block, the next
      // ReadHead skips MarkBusy.
      return ReadSome(buffer_.size() == 0 && idle);
    case HeadState::kMalformed:
      // ParseHead does not run on this path, so the exchange is made here before Refuse.
      exchange_ = std::make_unique<Exchange>();
      return Refuse(BadRequest());
    case HeadState::kReady:
      return ParseHead();
  }
}

template <class Stream>
void Connection<Stream>::ParseHead() {
  DropEmptyContentLength(buffer_);
  exchange_ = std::make_unique<Exchange>();
  Parser& parser = exchange_->parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  // Only what the parser used is dropped; bytes behind the header block stay for DrainBody or,
  // without a body, for the next AwaitRequest.
  buffer_.consume(parser.put(buffer_.data(), ec));
  if (ec) return Reject(ec);
  OnHead();
}

// Bad requests and declared bodies over the limit leave before the 100 Continue, so the client is
// not invited to send a body nobody will read. A chunked body declares no length; DrainBody finds
// out as it goes whether it is too long.
template <class Stream>
void Connection<Stream>::OnHead() {
  namespace http = boost::beast::http;
  Parser& parser = exchange_->parser;
  const auto& head = parser.get();
  if (!TransferCodingAccepted(head) || !HostAccepted(head)) return Refuse(BadRequest());
  if (const auto length = parser.content_length(); length && *length > kDiscardLimit) {
    return AnswerWithoutBody();
  }
  if (head.version() >= 11 && !parser.is_done() &&
      EqualsIgnoringAsciiCase(ToView(head[http::field::expect]), "100-continue")) {
    // Static because async_write keeps only a pointer to the text, and the write outlives this
    // call.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      Guarded([this](const boost::system::error_code& ec, std::size_t) {
                        if (ec) return Finish();
                        // Started from the write's completion, so that no answer is written to the
                        // stream while this write is still running.
                        DropBody();
                      }));
    return;
  }
  DropBody();
}

template <class Stream>
void Connection<Stream>::DropBody() {
  Parser& parser = exchange_->parser;
  if (parser.is_done()) return OnRequest();
  exchange_->body = parser.chunked() ? BodyDiscarder::Chunked()
                                     : BodyDiscarder(parser.content_length().value_or(0));
  DrainBody();
}

template <class Stream>
void Connection<Stream>::DrainBody() {
  BodyDiscarder& body = exchange_->body;
  // Buffer first, then the stream: a short body may have come whole with its head, and another
  // read would wait for bytes the client never sends.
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

template <class Stream>
void Connection<Stream>::AnswerWithoutBody() {
  // The rest of the body may still arrive where a next request would begin; the mark is set before
  // OnRequest takes over the exchange.
  exchange_->body_unread = true;
  OnRequest();
}

template <class Stream>
void Connection<Stream>::Reject(const boost::system::error_code& ec) {
  std::optional<Response> rejection = RejectionFor(ec);
  if (!rejection) return Finish();  // the peer went away mid-request: nobody to answer
  Refuse(std::move(*rejection));
}

// These member templates are defined in a source file, so they are instantiated here for both
// stream types; otherwise callers elsewhere would not link. A new reading step needs its own line.
#define QM_READING_STEPS(Stream)                         \
  template void Connection<Stream>::AwaitRequest();      \
  template void Connection<Stream>::ReadSome(bool);      \
  template void Connection<Stream>::ReadHead(bool);      \
  template void Connection<Stream>::ParseHead();         \
  template void Connection<Stream>::OnHead();            \
  template void Connection<Stream>::DropBody();          \
  template void Connection<Stream>::DrainBody();         \
  template void Connection<Stream>::AnswerWithoutBody(); \
  template void Connection<Stream>::Reject(const boost::system::error_code&);
QM_READING_STEPS(tcp::socket)
QM_READING_STEPS(TlsStream)
#undef QM_READING_STEPS

}  // namespace qm::http
