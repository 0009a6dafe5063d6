/*
 * Turns a Response and the listener's Framing into the text that precedes a body, appended to the
 * caller's string. WriteResponseHead checks the status, writes the status line, passes the
 * handler's fields through the small filters above it, then adds the framing fields and, if
 * needed, a date. The only state kept between calls is HttpDate's text, one per thread, copied
 * into the output at once.
 */
#include "http/response_head.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/grammar.h"
#include "text/ascii_case.h"

namespace qm::http {
namespace {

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

// A line break inside a value would end the field early: it becomes a space (in `spare`, so that
// a value without one, nearly every value, is not copied).
std::string_view OneLine(std::string_view value, std::string& spare) {
  // The result views either value or spare, so it must be used before the next call with the same
  // spare. Each break becomes one space ("a\r\nb" gets two), so the length Fits has checked stays
  // the same.
  if (value.find_first_of("\r\n") == std::string_view::npos) return value;
  spare.assign(value);
  for (char& c : spare) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return spare;
}

// A field longer than Beast's fields can hold (their offsets are 16 bits) is left out, as answers
// have always left it out.
bool Fits(std::string_view name, std::string_view value) {
  // The 4 counts ": " and CRLF: a 4-byte name with a 65,527-byte value makes 65,535 and just fits.
  return name.size() + value.size() + 4 <= std::numeric_limits<std::uint16_t>::max();
}

// One "Name: value" line.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string ReasonPhrase(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string_view HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Answers within the same second share their text: formatted once a second per thread.
  thread_local std::optional<std::time_t> last_second;
  thread_local std::string last_text;
  // On a thread's first call last_second is empty and equals no time, so the text is formatted.
  if (t == last_second) return last_text;
  std::tm tm{};
  gmtime_r(&t, &tm);
  last_text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Set only after formatting succeeded, so an exception cannot pair the new second with the old
  // text.
  last_second = t;
  return last_text;
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void WriteResponseHead(const Response& response, const Framing& framing,
                       std::chrono::system_clock::time_point now, std::string& out) {
  // Checked before the first append, so a throw leaves out untouched; it also keeps each digit
  // below within 0-9 (404 gives 4, 0, 4; 7 gives "007").
  if (response.status < 0 || response.status > 999) {
    throw std::invalid_argument("invalid status-code");
  }
  const auto code = static_cast<unsigned>(response.status);
  out.append(framing.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  const char digits[] = {static_cast<char>('0' + code / 100),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10), ' '};
  out.append(digits, sizeof digits);
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (reason == "<unknown-status>") {
    out.append(ReasonPhrase(response.status));
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
  bool has_date = false;
  std::string spare;
  for (const auto& [name, value] : response.headers.fields()) {
    // Skipped before has_date is updated: a Date too long to be written still gets the generated
    // one.
    if (!IsToken(name) || IsFramingField(name) || !Fits(name, value)) continue;
    has_date = has_date || EqualsIgnoringAsciiCase(name, "Date");
    AppendField(out, name, OneLine(value, spare));
  }
  // A length of 0 is still written; only an empty optional leaves the field out.
  if (framing.content_length) {
    // A 64-bit length has at most 20 digits, so to_chars cannot run out of room; it adds no
    // terminator, hence the explicit size.
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, *framing.content_length).ptr;
    AppendField(out, "Content-Length", std::string_view(length, end - length));
  }
  if (!has_date) AppendField(out, "Date", HttpDate(now));
  if (!framing.connection.empty()) AppendField(out, "Connection", framing.connection);
  out.append("\r\n");
}

}  // namespace qm::http
