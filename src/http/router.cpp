/*
 * Chooses the handler for a request by comparing its path with the registered patterns. Serve
 * cleans the path first and answers with a redirect if the cleaned form differs or only the slash
 * form is registered; otherwise Match picks a route, and no match gives 404. Handle refuses empty
 * and duplicate patterns, and Match depends on the former.
 */
#include "http/router.h"

#include <fmt/format.h>

#include "http/url.h"

namespace qm::http {
namespace {

// One pass over the input, so the ampersands it writes are not escaped again: "<" becomes "&lt;",
// not "&amp;lt;".
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bytes outside ASCII in the query would otherwise reach the Location header raw.
std::string HexEscapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test without
    // this cast. Byte 0xC3 becomes "%C3": 0xC3 >> 4 is 12 ('C') and 0xC3 & 15 is 3.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// A permanent redirect to a clean path, with the short HTML body that old user agents expect for
// GET (HEAD gets the same headers; the listener drops its body).
void RedirectTo(const Request& request, const std::string& path, Response& response) {
  std::string url = EscapePath(path);
  // The query is still in the form the client sent, so it is added after the path is escaped, not
  // escaped with it.
  if (!request.query.empty()) url += "?" + request.query;
  response.status = 301;
  response.headers.Set("Location", HexEscapeNonAscii(url));
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.Set("Content-Type", "text/html; charset=utf-8");
    response.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(url));
  }
}

}  // namespace

qm::Error Router::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty()) return qm::Error("http: invalid pattern");
  if (!handler) return qm::Error("http: nil handler");
  if (Registered(pattern)) return qm::Error("http: multiple registrations for " + pattern);
  routes_.push_back({pattern, std::move(handler)});
  return {};
}

void Router::Serve(const Request& request, Response& response) const {
  if (request.target == "*") {
    response.status = 400;
    response.headers.Set("Connection", "close");
    return;
  }
  const std::string clean = CleanPath(request.path);
  // Tested before the plain clean-path redirect, so an unclean path that cleans to "/x" goes to
  // "/x/" in one redirect instead of two.
  if (ShouldRedirectToSlash(clean)) return RedirectTo(request, clean + "/", response);
  if (clean != request.path) return RedirectTo(request, clean, response);
  if (const Route* route = Match(request.path)) return route->handler(request, response);
  WriteError(response, 404, "404 page not found");
}

const Router::Route* Router::Match(const std::string& path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const std::string& p = route.pattern;
    // back() needs a non-empty pattern, which Handle ensures. For "/api/v1", both "/" and "/api/"
    // match, and the lengths 1 and 5 decide for "/api/" whatever the order of registration.
    const bool matches = p == path || (p.back() == '/' && path.starts_with(p));
    if (matches && (best == nullptr || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

bool Router::Registered(const std::string& pattern) const {
  for (const Route& route : routes_) {
    if (route.pattern == pattern) return true;
  }
  return false;
}

// Only exact registrations count here: with "/" and "/x/" registered, "/x" is redirected although
// Match would find "/" for it.
bool Router::ShouldRedirectToSlash(const std::string& path) const {
  if (path.empty() || path.back() == '/' || Registered(path)) return false;
  return Registered(path + "/");
}

}  // namespace qm::http
