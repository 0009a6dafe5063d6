/*
 * Checks a buffered request header block before Beast's parser sees it, sorts the parser's errors
 * into fixed answers, and turns the parsed message into a Request. HeaderBlockState reports on the
 * bytes collected so far, and DropEmptyContentLength acts once the blank line that ends the block
 * is there. TransferCodingAccepted and HostAccepted need the parsed header, and ToRequest copies
 * the message out. Nothing is kept between calls: the caller's buffer and message hold all the
 * state.
 */
#include "http/wire.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <iterator>

#include "http/grammar.h"
#include "http/url.h"
#include "text/ascii_case.h"

namespace qm::http {
namespace beast = boost::beast;

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Takes one header line without its CRLF. "Content-Length: " gives true, "Content-Length: 0" gives
// false. The name must reach right up to the colon, so "Content-Length :" does not match.
bool IsEmptyContentLength(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !EqualsIgnoringAsciiCase(line.substr(0, colon), "Content-Length")) {
    return false;
  }
  return line.find_first_not_of(" \t", colon + 1) == std::string_view::npos;
}

// "method SP request-target SP HTTP/d.d", as far as the end: the parser checks the rest.
bool EndsInHttpVersion(std::string_view line) {
  constexpr std::string_view kVersion = " HTTP/";
  constexpr size_t kSize = kVersion.size() + 3;  // " HTTP/1.1"
  if (line.size() <= kSize) return false;
  const std::string_view version = line.substr(line.size() - kSize);
  // The last condition demands an earlier space, the one after the method. In "GET HTTP/1.1" the
  // only space is at 3, which is also where the 9-character suffix starts (12 - 9), so the line
  // fails for want of a target.
  return version.substr(0, kVersion.size()) == kVersion && IsDigit(version[kVersion.size()]) &&
         version[kVersion.size() + 1] == '.' && IsDigit(version[kVersion.size() + 2]) &&
         line.find(' ') < line.size() - kSize;
}

bool IsHttpParseError(const boost::system::error_code& ec) {
  namespace http = beast::http;
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  // These two share the parser's category but mean that the peer stopped sending, so they must not
  // lead to an answer.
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

// reg-name: host-name characters and percent escapes.
bool IsRegName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both digits must lie inside the name: "%4" has size 2, so i + 2 >= 2 refuses it before
      // name[i + 2] is read.
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsHostNameChar(name[i])) {
      return false;
    }
  }
  return true;
}

// IP-literal: an IPv6 address (or a future form) in brackets; its inner form is left to whoever
// would use it, as nothing here does.
bool IsIpLiteral(std::string_view literal) {
  if (literal.size() < 3 || literal.front() != '[' || literal.back() != ']') return false;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  return std::all_of(inner.begin(), inner.end(),
                     [](char c) { return c == ':' || IsHostNameChar(c); });
}

bool IsValidHost(std::string_view host) {
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  std::string_view name = host;
  // Only a colon after the closing bracket starts a port. In "[::1]:80" the bracket is at 4 and
  // the colon at 5, so the port is "80"; in "[::1]" the last colon is at 3 and belongs to the
  // address.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port passes, so "host:" is accepted.
    if (!std::all_of(port.begin(), port.end(), IsDigit)) return false;
    name = host.substr(0, colon);
  }
  if (!name.empty() && name.front() == '[') return IsIpLiteral(name);
  return IsRegName(name);
}

}  // namespace

bool HasToken(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoringAsciiCase(item, token)) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The view points into the buffer and is good only until the buffer is next changed.
std::string_view BufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

HeadState HeaderBlockState(const beast::flat_buffer& buffer) {
  const std::string_view data = BufferText(buffer);
  const size_t end = data.find(kHeaderEnd);
  // Bytes after the blank line belong to a body or a later request, where a bare LF is legitimate,
  // so the line checks stop at the end of the block.
  const std::string_view head =
      end == std::string_view::npos ? data : data.substr(0, end + kHeaderEnd.size());
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return HeadState::kMalformed;
    // A CR that is the last byte so far is left undecided, as its LF may come with the next read.
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') {
      return HeadState::kMalformed;
    }
  }
  const size_t line_end = head.find("\r\n");
  if (line_end != std::string_view::npos && !EndsInHttpVersion(head.substr(0, line_end))) {
    return HeadState::kMalformed;
  }
  if (end != std::string_view::npos || data.size() > kHeaderLimit) return HeadState::kReady;
  return HeadState::kPartial;
}

void DropEmptyContentLength(beast::flat_buffer& buffer) {
  const std::string_view data = BufferText(buffer);
  const size_t end = data.find(kHeaderEnd);
  if (end == std::string_view::npos) return;
  // Because head ends in a CRLF, each search for a line end below finds one, and pos stops exactly
  // at head.size().
  const std::string_view head = data.substr(0, end + 2);  // every line with its CRLF
  // Cheap test first: most requests have no such field.
  bool any = false;
  for (size_t at = head.find(':'); at != std::string_view::npos; at = head.find(':', at + 1)) {
    const size_t eol = head.find("\r\n", at);
    // A blank value makes the first other character the CR at eol. Colons inside values are tried
    // too, so a match is only a hint; the line-by-line pass decides.
    if (head.find_first_not_of(" \t", at + 1) == eol) {
      any = true;
      break;
    }
  }
  if (!any) return;
  size_t pos = head.find("\r\n") + 2;  // the request line stays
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
  // The hint may have come from another empty field, such as "X-Note:"; the buffer is then left
  // untouched.
  if (!dropped) return;
  // Adds the closing blank line and whatever body bytes were already buffered. This must come
  // before the consume, since data and head are views of the buffer about to be overwritten.
  rebuilt.append(data.substr(end + 2));
  buffer.consume(buffer.size());
  const auto target = buffer.prepare(rebuilt.size());
  std::memcpy(target.data(), rebuilt.data(), rebuilt.size());
  buffer.commit(rebuilt.size());
}

std::optional<Response> RejectionFor(const boost::system::error_code& ec) {
  namespace http = beast::http;
  if (!IsHttpParseError(ec)) return std::nullopt;
  if (ec == http::error::header_limit) return FieldsTooLarge();
  if (ec == http::error::body_limit) return PlainReply(413, "413 Request Entity Too Large");
  return BadRequest();
}

Response BadRequest() { return PlainReply(400, "400 Bad Request"); }

Response FieldsTooLarge() { return PlainReply(431, "431 Request Header Fields Too Large"); }

bool TransferCodingAccepted(const beast::http::request_header<>& head) {
  if (head.version() < 11) return true;
  const auto codings = head.equal_range(beast::http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  // A second field is refused even if both say "chunked". The comparison below takes the whole
  // value, so "gzip, chunked" is refused as well.
  if (std::next(codings.first) != codings.second) return false;
  const auto value = codings.first->value();
  return EqualsIgnoringAsciiCase({value.data(), value.size()}, "chunked");
}

bool HostAccepted(const beast::http::request_header<>& head) {
  const auto hosts = head.equal_range(beast::http::field::host);
  if (hosts.first == hosts.second) return head.version() < 11;
  if (std::next(hosts.first) != hosts.second) return false;
  const auto value = hosts.first->value();
  return IsValidHost({value.data(), value.size()});
}

// On false, method and target are already filled in, while path, query and headers have not been
// touched. The target stays as received; only path is decoded.
bool ToRequest(RequestMessage&& message, Request& request) {
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto target = ParseRequestTarget(request.target);
  if (!target.ok()) return false;
  request.path = std::move(target.value().path);
  request.query = std::move(target.value().query);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  return true;
}

}  // namespace qm::http
