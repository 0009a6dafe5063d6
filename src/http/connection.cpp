#include "http/connection.h"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstring>

#include "http/listen_address.h"
#include "http/response_head.h"
#include "http/url.h"
#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// True when a comma-separated header value holds the token (any letter case).
bool HasToken(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (SameName(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

std::string_view BufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

bool IsEmptyContentLength(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !SameName(line.substr(0, colon), "Content-Length")) {
    return false;
  }
  return line.find_first_not_of(" \t", colon + 1) == std::string_view::npos;
}

// A Content-Length field without a value stands for "no declared length", which the parser
// would refuse; such fields are dropped from the header block before it is parsed.
void DropEmptyContentLength(beast::flat_buffer& buffer) {
  const std::string_view data = BufferText(buffer);
  const size_t end = data.find(kHeaderEnd);
  if (end == std::string_view::npos) return;
  const std::string_view head = data.substr(0, end + 2);  // every line with its CRLF
  size_t pos = head.find("\r\n") + 2;                     // the request line stays
  std::string rebuilt(head.substr(0, pos));
  bool dropped = false;
  while (pos < head.size()) {
    const size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    if (IsEmptyContentLength(line)) {
      dropped = true;
    } else {
      rebuilt.append(line).append("\r\n");
    }
    pos = eol + 2;
  }
  if (!dropped) return;
  rebuilt.append(data.substr(end + 2));
  buffer.consume(buffer.size());
  const auto target = buffer.prepare(rebuilt.size());
  std::memcpy(target.data(), rebuilt.data(), rebuilt.size());
  buffer.commit(rebuilt.size());
}

std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? "unknown peer" : EndpointText(peer);
}

bool IsHttpParseError(const boost::system::error_code& ec) {
  namespace http = beast::http;
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

Response PlainReply(int status, std::string text) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("Connection", "close");
  response.body = std::move(text);
  return response;
}

}  // namespace

Connection::Connection(std::shared_ptr<asio::io_context> io, tcp::socket socket,
                       std::shared_ptr<ConnectionSet> connections,
                       std::shared_ptr<const Handler> handler)
    : io_(std::move(io)),
      socket_(std::move(socket)),
      connections_(std::move(connections)),
      handler_(std::move(handler)),
      fd_(socket_.native_handle()),
      peer_(PeerText(socket_)) {}

void Connection::Serve() {
  if (connections_->Add(fd_)) {
    while (ServeNext()) {
    }
    connections_->Remove(fd_);
    if (linger_) Linger();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool Connection::ServeNext() {
  // Idle until the first byte of the next request (or one already buffered behind the last).
  if (buffer_.size() == 0 && !ReadSome()) return false;
  if (!connections_->MarkBusy(fd_)) return false;
  const Outcome outcome = Exchange();
  if (outcome == Outcome::kRejected) linger_ = true;
  return outcome == Outcome::kKeepOpen && connections_->MarkIdle(fd_);
}

Connection::Outcome Connection::Exchange() {
  namespace http = beast::http;
  if (!ReadHeaderBlock()) return Outcome::kClose;
  DropEmptyContentLength(buffer_);

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  http::read_header(socket_, buffer_, parser, ec);
  if (ec) return Reject(ec);
  const int version = parser.get().version();
  if (version >= 11 && !parser.is_done() &&
      SameName(View(parser.get()[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return Outcome::kClose;
  }
  http::read(socket_, buffer_, parser, ec);
  if (ec) return Reject(ec);

  http::request<http::string_body> message = parser.release();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto target = ParseRequestTarget(request.target);
  if (!target.ok()) {
    Reply(11, false, false, PlainReply(400, "400 Bad Request"));
    return Outcome::kRejected;
  }
  request.path = std::move(target.value().path);
  request.query = std::move(target.value().query);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  const Response response = RunHandler(request);
  if (response.abort) return Outcome::kClose;
  return Reply(version, request.method == "HEAD", message.keep_alive(), response);
}

bool Connection::ReadSome() {
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(buffer_.prepare(16 * 1024), ec);
  if (ec) return false;
  buffer_.commit(n);
  return true;
}

bool Connection::ReadHeaderBlock() {
  // Past the limit the parser reports the oversized header itself.
  while (BufferText(buffer_).find(kHeaderEnd) == std::string_view::npos &&
         buffer_.size() <= kHeaderLimit) {
    if (!ReadSome()) return false;
  }
  return true;
}

Connection::Outcome Connection::Reject(const boost::system::error_code& ec) {
  namespace http = beast::http;
  // A peer that went away mid-request gets no answer, as there is nobody to read it.
  if (!IsHttpParseError(ec)) return Outcome::kClose;
  if (ec == http::error::header_limit) {
    Reply(11, false, false, PlainReply(431, "431 Request Header Fields Too Large"));
  } else if (ec == http::error::body_limit) {
    Reply(11, false, false, PlainReply(413, "413 Request Entity Too Large"));
  } else {
    Reply(11, false, false, PlainReply(400, "400 Bad Request"));
  }
  return Outcome::kRejected;
}

Response Connection::RunHandler(const Request& request) {
  Response response;
  std::string failure;
  try {
    (*handler_)(request, response);
    if (response.status < 100 || response.status > 999) {
      failure = fmt::format("invalid status code {}", response.status);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) return response;
  log::Trace("http: panic serving {}: {}", peer_, failure);
  Response error;
  WriteError(error, 500, "Internal Server Error");
  error.headers.Set("Connection", "close");
  return error;
}

Connection::Outcome Connection::Reply(int version, bool head, bool keep_alive,
                                      const Response& response) {
  const bool keep = keep_alive && !HasToken(response.headers.Get("Connection"), "close") &&
                    !connections_->Closing();
  Framing framing;
  framing.version = version >= 11 ? 11 : 10;
  const bool has_body = BodyAllowedForStatus(response.status);
  if (has_body) framing.content_length = response.body.size();
  if (framing.version == 11) {
    framing.connection = keep ? "" : "close";
  } else {
    framing.connection = keep ? "keep-alive" : "";
  }
  const std::string head_block =
      FormatResponseHead(response, framing, std::chrono::system_clock::now());
  boost::system::error_code ec;
  if (head || !has_body || response.body.empty()) {
    asio::write(socket_, asio::buffer(head_block), ec);
  } else {
    // One gather write: a body of several megabytes is neither copied nor split by us.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_block),
                                                    asio::buffer(response.body)};
    asio::write(socket_, buffers, ec);
  }
  if (ec) {
    if (response.on_write_error) response.on_write_error(ec.message());
    return Outcome::kClose;
  }
  return keep ? Outcome::kKeepOpen : Outcome::kClose;
}

void Connection::Linger() {
  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // error reply before the client reads it: end our side, then read what is left for a moment.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 64; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd waiting{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return;
    socket_.read_some(asio::buffer(scratch), ec);
    if (ec) return;
  }
}

}  // namespace qm::http
