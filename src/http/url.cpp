/*
 * Turns request targets into a decoded path and a raw query, and brings paths into clean or
 * escaped form. ParseRequestTarget cuts off the query, uses SchemeOf to tell an absolute URI from
 * a plain path, and sends what is left through PathUnescape. CleanPath and EscapePath are separate
 * steps that take decoded text. No state is kept between calls.
 */
#include "http/url.h"

#include <fmt/format.h>

#include "text/ascii.h"

namespace qm::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute URI, or empty when the text does not start with one. A colon before
// any scheme character is an error, as in Go's URL parser.
qm::Result<std::string_view> SchemeOf(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none.
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return qm::Error("missing protocol scheme");
      return text.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

}  // namespace

qm::Result<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A digit beyond the end counts as -1, like a bad one, so a final "%4" fails without reading
    // past the text. "%2F" gives 2 * 16 + 15 = 47, a slash that can no longer be told from a
    // written one.
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return qm::Error(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

qm::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", ""};
  RequestTarget result;
  std::string_view rest = target;
  // Cut off before the scheme is looked for, so a colon or slash inside the query can't be taken
  // for part of the URI's front.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    result.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto scheme = SchemeOf(rest);
  if (!scheme.ok()) return scheme.error();
  if (!scheme.value().empty()) {
    rest.remove_prefix(scheme.value().size() + 1);
    if (rest.substr(0, 2) != "//") {
      // A rootless absolute URI ("mailto:x") has no path at all.
      if (rest.empty() || rest[0] != '/') return result;
    } else {
      // Searching from index 2 skips the "//": "//h/p" leaves "/p", and "//h" leaves an empty
      // path.
      const size_t slash = rest.find('/', 2);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  } else if (rest.empty() || rest[0] != '/') {
    return qm::Error("invalid URI for request");
  }
  auto path = PathUnescape(rest);
  if (!path.ok()) return path.error();
  result.path = std::move(path).value();
  return result;
}

std::string CleanPath(std::string_view path) {
  // The rooted case of Go's path.Clean: "out" only ever shrinks back to a slash it wrote.
  std::string out = "/";
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash: "/a/b" shrinks to "/a/" and then "/a", while "/a"
      // stops at "/". At the root there is nothing to drop.
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (IsAlpha(c) || IsDigit(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Unsigned before the shift: a negative char would index outside kHex. Byte 0xC3 becomes
      // "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace qm::http
