#include "http/response_head.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "text/ascii_case.h"

namespace qm::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsFramingField(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Content-Length") ||
         EqualsIgnoringAsciiCase(name, "Connection") ||
         EqualsIgnoringAsciiCase(name, "Transfer-Encoding");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

}  // namespace

std::string ReasonPhrase(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string FormatResponseHead(const Response& response, const Framing& framing,
                               std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(256);
  out += framing.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += fmt::format("{:03} {}\r\n", response.status, ReasonPhrase(response.status));
  bool has_date = false;
  for (const auto& [name, value] : response.headers.fields()) {
    if (!IsToken(name) || IsFramingField(name)) continue;
    has_date = has_date || EqualsIgnoringAsciiCase(name, "Date");
    AppendField(out, name, value);
  }
  if (framing.content_length)
    AppendField(out, "Content-Length", std::to_string(*framing.content_length));
  if (!has_date) AppendField(out, "Date", HttpDate(now));
  if (!framing.connection.empty()) AppendField(out, "Connection", framing.connection);
  out += "\r\n";
  return out;
}

}  // namespace qm::http
