// The character classes of HTTP's grammar (RFC 9110, RFC 3986), in ASCII whatever the locale.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "text/ascii.h"

namespace qm::http {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character of a token: a field name, a method, a transfer coding.
constexpr bool IsTokenChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control characters, which no field value holds except horizontal tab.
constexpr bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The characters of a URI's host name besides percent escapes: unreserved and sub-delims.
constexpr bool IsHostNameChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace qm::http
