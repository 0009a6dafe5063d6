// The pieces of reading requests and writing answers that do not depend on the stream a
// connection runs on: header-block checks, the fix-up of empty Content-Length fields, the fixed
// answers to malformed requests, and turning a parsed message into a Request.
//
// The answers to malformed requests are ours, not Beast's: clients and tests rely on their exact
// bytes.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qm::http {

// The largest request header block accepted, and the largest declared body (413 beyond it).
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// No route reads a body: up to this much is read and dropped so that the connection can serve
// its next request (Go's server drops as much); past it the answer closes the connection.
inline constexpr std::size_t kDiscardLimit = 256 * 1024;

// A request as parsed: its header only, as no route reads a body (see BodyDiscarder).
using RequestMessage = boost::beast::http::request<boost::beast::http::empty_body>;

// True when a comma-separated header value holds the token (any letter case).
bool HasToken(std::optional<std::string_view> value, std::string_view token);

std::string_view BufferText(const boost::beast::flat_buffer& buffer);

// How much of a request's header block the buffer holds.
enum class HeadState {
  kPartial,    // more is to come
  kReady,      // the whole block, or more than the limit allows (the parser reports that itself)
  kMalformed,  // already broken: answer 400 now instead of waiting for an end that may never come
};

// Lines must end in CRLF (a bare LF or CR is refused, as RFC 9112 allows) and the request line
// must end in an HTTP version, which an HTTP/0.9 request ("GET /") lacks; the parser checks the
// rest once the block is whole.
HeadState HeaderBlockState(const boost::beast::flat_buffer& buffer);

// A Content-Length field without a value stands for "no declared length", which the parser
// would refuse; such fields are dropped from the buffered header block before it is parsed.
void DropEmptyContentLength(boost::beast::flat_buffer& buffer);

// The answer to a request the parser refused (400, 413 or 431, closing the connection); none
// when the error only means that the peer went away, as there is nobody to read an answer.
std::optional<Response> RejectionFor(const boost::system::error_code& ec);

// 400 for a request whose target cannot be read.
Response BadRequest();

// 431 for a request whose header block, or a chunked body's extensions and trailer fields, run
// past kHeaderLimit.
Response FieldsTooLarge();

// An HTTP/1.1 request may name one transfer coding only, chunked, in a single field; anything
// else gets 400. HTTP/1.0 has no transfer codings: the field is not looked at.
bool TransferCodingAccepted(const boost::beast::http::request_header<>& head);

// A request names its host in one Host field, which an HTTP/1.1 request must have and HTTP/1.0
// may leave out (RFC 9112 section 3.2): false means 400. The value is uri-host [":" port], and
// may be empty (a target without an authority).
bool HostAccepted(const boost::beast::http::request_header<>& head);

// The Request a handler sees; false when the target cannot be read.
bool ToRequest(RequestMessage&& message, Request& request);

}  // namespace qm::http
