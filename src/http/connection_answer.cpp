// A connection's answer to a request: the handler, a deferred answer's way back, and the write.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/response_head.h"
#include "http/wire.h"

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class Stream>
void Connection<Stream>::Refuse(Response answer) {
  context_.connections->MarkAnswering(this);
  exchange_->refused = true;
  exchange_->response = std::move(answer);
  Reply(11, false, false);
}

template <class Stream>
void Connection<Stream>::OnRequest() {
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

template <class Stream>
void Connection<Stream>::Respond(int version, bool head, bool keep_alive) {
  DeferredAnswer later = std::exchange(exchange_->response.later, nullptr);
  if (!later) return Reply(version, head, keep_alive);
  auto self = this->shared_from_this();
  later(AnswerLater(
      exchange_->request, [fd = Fd()] { return PeerGone(fd); },
      [self, version, head, keep_alive](Handler next) {
        asio::post(self->stream_.get_executor(),
                   self->Guarded([self, next = std::move(next), version, head, keep_alive] {
                     self->Resume(next, version, head, keep_alive);
                   }));
      }));
}

template <class Stream>
void Connection<Stream>::Resume(const Handler& next, int version, bool head, bool keep_alive) {
  RunGuarded(next, exchange_->request, exchange_->response, Fd());
  Respond(version, head, keep_alive);
}

template <class Stream>
void Connection<Stream>::Reply(int version, bool head, bool keep_alive) {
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
  // The head is written here rather than by Beast's serializer, which costs a keep-alive request
  // about a quarter more CPU; the head of a HEAD answer announces the body without sending it.
  std::string& head_text = exchange_->head;
  head_text.reserve(384);  // a head with a handful of fields, in one allocation
  WriteResponseHead(response, framing, std::chrono::system_clock::now(), head_text);
  const std::string_view body = !head && has_body ? response.body : std::string_view();
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text),
                                                 asio::buffer(body.data(), body.size())};
  asio::async_write(stream_, pieces,
                    Guarded([this, keep](const boost::system::error_code& ec, std::size_t) {
                      OnWritten(ec, keep);
                    }));
}

template <class Stream>
void Connection<Stream>::OnWritten(const boost::system::error_code& ec, bool keep) {
  if (ec) {
    if (exchange_->response.on_write_error) exchange_->response.on_write_error(ec.message());
    return Finish();
  }
  if (exchange_->refused || exchange_->body_unread) return Linger();
  if (!keep) return Finish();
  exchange_.reset();
  if (!context_.connections->MarkIdle(this)) return Finish();
  AwaitRequest();
}

#define QM_ANSWERING_STEPS(Stream)                                           \
  template void Connection<Stream>::Refuse(Response);                        \
  template void Connection<Stream>::OnRequest();                             \
  template void Connection<Stream>::Respond(int, bool, bool);                \
  template void Connection<Stream>::Resume(const Handler&, int, bool, bool); \
  template void Connection<Stream>::Reply(int, bool, bool);                  \
  template void Connection<Stream>::OnWritten(const boost::system::error_code&, bool);
QM_ANSWERING_STEPS(tcp::socket)
QM_ANSWERING_STEPS(TlsStream)
#undef QM_ANSWERING_STEPS

}  // namespace qm::http
