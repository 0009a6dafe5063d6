// Request targets and URL paths: how a request target splits into a decoded path and a raw query,
// how a path is brought to clean form, and how a path is escaped again for a Location header.
// The rules follow Go's net/url and net/http, whose behaviour the exporter's clients know.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace qm::http {

struct RequestTarget {
  std::string path;   // percent-decoded; "*" for the asterisk form
  std::string query;  // raw, without the "?"
};

// Accepts the asterisk form "*", the origin form "/p?q" and the absolute form "scheme://host/p?q"
// (whose path may be empty). Refuses any other form and a malformed percent escape.
qm::Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Decodes every "%XX"; "+" stays as it is. A "%" without two hex digits is an error.
qm::Result<std::string> PathUnescape(std::string_view text);

// The clean form of a request path: rooted at "/", repeated slashes collapsed, "." elements
// removed, ".." elements removing the element before them (never above the root), and a trailing
// slash kept. The empty path becomes "/".
std::string CleanPath(std::string_view path);

// Escapes a path for use in a URL: letters, digits, "-_.~$&+,/:;=@" stay, every other byte becomes
// "%XX" with upper-case hex digits.
std::string EscapePath(std::string_view path);

}  // namespace qm::http
