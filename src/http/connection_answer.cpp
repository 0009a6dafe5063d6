// A connection's answer to a request: the handler, the way back of an answer given later, and the
// write.
#include <fmt/format.h>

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
  // Whatever of the request was read: a refusal is answered in HTTP/1.1, whole, and closes.
  exchange_->version = 11;
  exchange_->head_only = false;
  exchange_->keep_alive = false;
  exchange_->response = std::move(answer);
  Reply();
}

template <class Stream>
void Connection<Stream>::OnRequest() {
  context_.connections->MarkAnswering(this);
  RequestMessage message = exchange_->parser.release();
  exchange_->version = message.version();
  exchange_->keep_alive = message.keep_alive();
  Request& request = exchange_->request;
  Response& response = exchange_->response;
  if (!ToRequest(std::move(message), request)) return Refuse(BadRequest());
  request.client_address = [fd = Fd()] { return PeerAddressText(fd); };
  exchange_->head_only = request.method == "HEAD";
  RunGuarded(*context_.handler, request, response, Fd());
  DeferredAnswer later = std::exchange(response.later, nullptr);
  if (!later) return Reply();
  later(LaterAnswer(this->shared_from_this(), request, Fd()));
}

template <class Stream>
void Connection<Stream>::Answered(Response response, std::string failure) {
  // One deferral per request: a second would have no way back to hand on.
  if (failure.empty() && response.later) failure = "an answer given later was deferred again";
  auto step = [this, response = std::move(response), failure = std::move(failure)]() mutable {
    if (!exchange_) return;  // the connection was abandoned meanwhile
    exchange_->response = std::move(response);
    if (!failure.empty()) AnswerFailure(failure, exchange_->response, Fd());
    Reply();
  };
  asio::post(stream_.get_executor(), Guarded(std::move(step)));
}

template <class Stream>
void Connection<Stream>::Reply() {
  Response& response = exchange_->response;
  // Checked here, where the answers of handlers and those given later all pass.
  if (response.status < 100 || response.status > 999) {
    AnswerFailure(fmt::format("invalid status code {}", response.status), response, Fd());
  }
  if (response.abort) return Finish();
  const bool keep = exchange_->keep_alive && !exchange_->refused && !exchange_->body_unread &&
                    !HasToken(response.headers.Get("Connection"), "close") &&
                    !context_.connections->Closing();
  Framing framing;
  framing.version = exchange_->version >= 11 ? 11 : 10;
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
  const std::string_view body =
      !exchange_->head_only && has_body ? response.body : std::string_view();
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

#define QM_ANSWERING_STEPS(Stream)                                   \
  template void Connection<Stream>::Refuse(Response);                \
  template void Connection<Stream>::OnRequest();                     \
  template void Connection<Stream>::Answered(Response, std::string); \
  template void Connection<Stream>::Reply();                         \
  template void Connection<Stream>::OnWritten(const boost::system::error_code&, bool);
QM_ANSWERING_STEPS(tcp::socket)
QM_ANSWERING_STEPS(TlsStream)
#undef QM_ANSWERING_STEPS

}  // namespace qm::http
