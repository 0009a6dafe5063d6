// The status line and header fields of a response, written out as the bytes that go before its
// body, in the form Beast's serializer writes (the parser reading requests stays Beast's). The
// listener decides framing (Content-Length, Connection); the handler's own fields are written as
// given, except that a name that is not a valid token is dropped and a line break inside a value
// becomes a space, so a value taken from a request can never split the response.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qm::http {

struct Framing {
  int version = 11;                           // 10 or 11
  std::optional<std::size_t> content_length;  // none for statuses that carry no body
  std::string_view connection;                // "close", "keep-alive" or empty for none
};

// "HTTP/1.1 200 OK", the handler's headers (without any Content-Length, Connection or
// Transfer-Encoding of its own), Content-Length, a Date unless the handler set one, Connection,
// each line ending in CRLF, then the empty line: appended to `out`. A field too long for Beast to
// have held (name and value over 65,531 bytes) is left out, as it always was. Throws
// std::invalid_argument for a status outside 0-999, which has no three-digit form.
void WriteResponseHead(const Response& response, const Framing& framing,
                       std::chrono::system_clock::time_point now, std::string& out);

// The reason phrase of a status code; "status code N" for codes without one.
std::string ReasonPhrase(int status);

// RFC 7231 IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT"; the text stays valid until the next call
// on the same thread.
std::string_view HttpDate(std::chrono::system_clock::time_point now);

// Statuses that never carry a body: 1xx, 204 and 304.
bool BodyAllowedForStatus(int status);

}  // namespace qm::http
