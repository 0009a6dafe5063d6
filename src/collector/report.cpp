#include "collector/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "error/error.h"
#include "text/ascii.h"
#include "text/text.h"

namespace qm::collector {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The white space that ftpwho writes between fields: tab, line feed, form feed, carriage return
// and space (not vertical tab).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// A cursor over one line: each step either consumes what it expects or leaves the cursor where
// it was and says no.
class Cursor {
 public:
  Cursor(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  std::size_t at() const { return at_; }
  bool AtEnd() const { return at_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(at_); }
  std::string_view Since(std::size_t from) const { return text_.substr(from, at_ - from); }

  bool Literal(std::string_view word) {
    if (!StartsWith(Rest(), word)) return false;
    at_ += word.size();
    return true;
  }
  bool Char(char c) {
    if (AtEnd() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // As many digits as there are, possibly none.
  std::string_view Digits() {
    const std::size_t from = at_;
    while (!AtEnd() && IsDigit(text_[at_])) ++at_;
    return Since(from);
  }
  // As many blanks as there are, possibly none; their count.
  std::size_t Blanks() {
    const std::size_t from = at_;
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
    return at_ - from;
  }
  bool Blank() {
    if (AtEnd() || !IsBlank(text_[at_])) return false;
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_;
};

bool MatchUptimeRest(std::string_view line, std::size_t at, bool with_days, int hour_blanks,
                     UptimeTexts& out) {
  Cursor c(line, at);
  UptimeTexts texts;
  texts.found = true;
  if (with_days) {
    if (!c.Blank()) return false;
    texts.days = c.Digits();
    if (!c.Literal(" day")) return false;
    c.Char('s');
    if (!c.Char(',')) return false;
  }
  if (hour_blanks > 0) {
    for (int i = 0; i < hour_blanks; ++i) {
      if (!c.Blank()) return false;
    }
    texts.hrs = c.Digits();
    if (!c.Literal(" hr")) return false;
    c.Char('s');
  }
  if (!c.Char(' ')) return false;
  texts.min = c.Digits();
  if (!c.Literal(" min")) return false;
  out = texts;
  return true;
}

bool MatchUptimeAt(std::string_view line, std::size_t at, UptimeTexts& out) {
  Cursor c(line, at);
  if (!c.Literal("standalone FTP daemon [")) return false;
  c.Digits();
  if (!c.Literal("], up for")) return false;
  for (bool with_days : {true, false}) {
    for (int hour_blanks : {2, 1, 0}) {
      if (MatchUptimeRest(line, c.at(), with_days, hour_blanks, out)) return true;
    }
  }
  return false;
}

// After the "(n/a)" or percentage marker and its blanks: the command and its argument, the
// argument empty or beginning with a blank.
bool ReadCommand(std::string_view rest, SessionFields& out) {
  if (rest.empty()) return false;
  std::size_t end = npos;
  for (std::string_view two_words : {"scp download", "scp upload"}) {
    if (StartsWith(rest, two_words) &&
        (rest.size() == two_words.size() || IsBlank(rest[two_words.size()]))) {
      end = two_words.size();
      break;
    }
  }
  if (end == npos) {
    end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
  }
  out.command = TrimUnicodeSpace(rest.substr(0, end));
  out.argument = TrimUnicodeSpace(rest.substr(end));
  return true;
}

bool ReadAuthenticating(std::string_view tail, SessionFields& out) {
  Cursor c(tail, 0);
  if (c.Blanks() == 0 || !c.Literal("(authenticating)") || !c.AtEnd()) return false;
  out.command = "(authenticating)";
  return true;
}

bool ReadNoProgress(std::string_view tail, SessionFields& out) {
  Cursor c(tail, 0);
  if (c.Blanks() == 0 || !c.Literal("(n/a)") || c.Blanks() == 0) return false;
  return ReadCommand(c.Rest(), out);
}

bool ReadProgress(std::string_view tail, SessionFields& out) {
  Cursor c(tail, 0);
  if (c.Blanks() == 0 || !c.Char('(')) return false;
  c.Blanks();
  const std::string_view progress = c.Digits();
  if (progress.empty() || !c.Literal("%)") || c.Blanks() == 0) return false;
  if (!ReadCommand(c.Rest(), out)) return false;
  out.progress = progress;
  return true;
}

// Blanks, the idle time (at least one character, blanks inside allowed), one blank and "idle" at
// the end. The leading blanks are all taken, but one character is left for the idle time.
bool ReadIdle(std::string_view tail, SessionFields& out) {
  constexpr std::string_view kIdle = "idle";
  const std::size_t n = tail.size();
  if (n < kIdle.size() + 3 || tail.substr(n - kIdle.size()) != kIdle) return false;
  const std::size_t final_blank = n - kIdle.size() - 1;
  if (!IsBlank(tail[final_blank])) return false;
  std::size_t leading = 0;
  while (leading < final_blank && IsBlank(tail[leading])) ++leading;
  if (leading == 0) return false;
  const std::size_t from = std::min(leading, final_blank - 1);
  out.began_idle = TrimUnicodeSpace(tail.substr(from, final_blank - from));
  out.command = kIdle;
  return true;
}

// What follows a session time, read with the first shape that fits it.
SessionShape ReadTail(std::string_view tail, SessionFields& out) {
  if (ReadAuthenticating(tail, out)) return SessionShape::kAuthenticating;
  if (ReadNoProgress(tail, out)) return SessionShape::kNoProgress;
  if (ReadProgress(tail, out)) return SessionShape::kProgress;
  if (ReadIdle(tail, out)) return SessionShape::kIdle;
  return SessionShape::kNone;
}

// Where the user name of a session time opening at `open` ends: it takes at least one character
// from `user_from`, and blanks stand between it and the "[". npos when there is no room.
std::size_t UserEnd(std::string_view line, std::size_t user_from, std::size_t open) {
  if (open == 0 || !IsBlank(line[open - 1])) return npos;
  std::size_t blanks_from = open - 1;
  while (blanks_from > 0 && IsBlank(line[blanks_from - 1])) --blanks_from;
  const std::size_t end = std::max(user_from + 1, blanks_from);
  return end < open ? end : npos;
}

// Decimal notation only: optional sign, digits with an optional fraction (at least one digit),
// optional exponent. No hexadecimal, no infinities or NaN.
bool IsDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Result<double> ParseDecimal(std::string_view s) {
  if (!IsDecimalNumber(s)) return Error("parsing " + Quote(s) + ": invalid syntax");
  const std::string copy(s);
  errno = 0;
  const double value = std::strtod(copy.c_str(), nullptr);
  // Underflow rounds towards zero and is no error; only a value beyond the largest double is.
  if (std::isinf(value)) return Error("parsing " + Quote(s) + ": value out of range");
  return value;
}

double Seconds(Duration d) {
  return static_cast<double>(d / kSecond) + static_cast<double>(d % kSecond) / 1e9;
}

// A number rounded to a whole number, ties to even; infinities as +Inf and -Inf.
std::string FormatWhole(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.0f}", value);
}

}  // namespace

const std::map<std::string, double> uptimeMultipliers = {
    {"days", 86400},
    {"hrs", 3600},
    {"min", 60},
};

std::vector<std::string_view> SplitLines(std::string_view report) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t feed = report.find('\n');
    lines.push_back(report.substr(0, feed));
    if (feed == npos) break;
    report.remove_prefix(feed + 1);
  }
  return lines;
}

LineKind ClassifyLine(std::string_view line) {
  if (StartsWith(line, "standalone FTP daemon")) return LineKind::kDaemon;
  if (StartsWith(line, "Service class")) return LineKind::kServiceClass;
  if (line == "no users connected") return LineKind::kNoUsers;
  // Digits and a space at the start, once white space is trimmed.
  const std::string_view trimmed = TrimUnicodeSpace(line);
  std::size_t digits = 0;
  while (digits < trimmed.size() && IsDigit(trimmed[digits])) ++digits;
  if (digits > 0 && digits < trimmed.size() && trimmed[digits] == ' ') return LineKind::kSession;
  return LineKind::kOther;
}

UptimeTexts ScanUptime(std::string_view line) {
  constexpr std::string_view kStart = "standalone FTP daemon [";
  UptimeTexts texts;
  for (std::size_t at = line.find(kStart); at != npos; at = line.find(kStart, at + 1)) {
    if (MatchUptimeAt(line, at, texts)) break;
  }
  return texts;
}

double calculateUptime(std::string_view line, log::TraceBatch& trace) {
  const UptimeTexts texts = ScanUptime(line);
  if (!texts.found) return 0;
  double total = 0;
  const std::pair<std::string_view, std::string_view> units[] = {
      {"days", texts.days}, {"hrs", texts.hrs}, {"min", texts.min}};
  for (auto [name, text] : units) {
    if (text.empty()) text = "0";
    // Digits only: the conversion cannot fail (a run of more than 308 digits is infinity).
    const double product =
        std::strtod(std::string(text).c_str(), nullptr) * uptimeMultipliers.at(std::string(name));
    trace.Add("Parsed {}: {} -> {} seconds", name, text, FormatWhole(product));
    total += product;
  }
  return total;
}

double extractNumber(std::string_view text, std::string_view separator, log::TraceBatch& trace) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t at = text.find(separator);
    elements.push_back(text.substr(0, at));
    if (at == npos) break;
    text.remove_prefix(at + separator.size());
  }
  const std::string_view element = elements.size() >= 2 ? elements[elements.size() - 2] : "";
  const Result<double> number = ParseDecimal(element);
  if (!number.ok()) {
    trace.Add("Failed to extract number from string: {}", number.error().message());
    return 0;
  }
  return number.value();
}

SessionFields ScanSession(std::string_view line) {
  // The process id is the first run of digits that a space follows.
  std::size_t pid_from = 0;
  for (;;) {
    while (pid_from < line.size() && !IsDigit(line[pid_from])) ++pid_from;
    if (pid_from == line.size()) return {};
    std::size_t pid_end = pid_from;
    while (pid_end < line.size() && IsDigit(line[pid_end])) ++pid_end;
    if (pid_end < line.size() && line[pid_end] == ' ') break;
    pid_from = pid_end;
  }
  std::size_t user_from = pid_from;
  while (IsDigit(line[user_from])) ++user_from;
  const std::string_view pid = line.substr(pid_from, user_from - pid_from);
  ++user_from;

  // Every "]" that closes a bracket-free session time, from the first on, until a shape fits.
  std::size_t open = npos;
  for (std::size_t at = user_from; at < line.size(); ++at) {
    if (line[at] == '[') {
      open = at;
      continue;
    }
    if (line[at] != ']') continue;
    const std::size_t close = at;
    const std::size_t this_open = std::exchange(open, npos);
    if (this_open == npos || this_open + 1 == close) continue;
    const std::size_t user_end = UserEnd(line, user_from, this_open);
    if (user_end == npos) continue;
    SessionFields fields;
    fields.shape = ReadTail(line.substr(close + 1), fields);
    if (fields.shape == SessionShape::kNone) continue;
    fields.pid = pid;
    fields.user = TrimUnicodeSpace(line.substr(user_from, user_end - user_from));
    fields.began_session = TrimUnicodeSpace(line.substr(this_open + 1, close - this_open - 1));
    return fields;
  }
  return {};
}

session ToSession(const SessionFields& fields, log::TraceBatch& trace) {
  session record;
  if (fields.shape == SessionShape::kNone) return record;
  record.PID = ParseInt64(fields.pid);
  record.User = std::string(fields.user);
  record.BeganSession = parseUptime(fields.began_session, trace);
  if (fields.shape == SessionShape::kIdle) record.BeganIdle = parseUptime(fields.began_idle, trace);
  record.Progress = ParseInt64(fields.progress);
  record.Command = std::string(fields.command);
  record.Argument = std::string(fields.argument);
  return record;
}

session ReadSession(std::string_view line, log::TraceBatch& trace) {
  return ToSession(ScanSession(line), trace);
}

std::string FormatSession(const session& r) {
  return fmt::format(
      "{{PID:{} User:{} BeganSession:{} BeganIdle:{} Progress:{} Command:{} Argument:{}}}", r.PID,
      r.User, FormatDuration(r.BeganSession), FormatDuration(r.BeganIdle), r.Progress, r.Command,
      r.Argument);
}

Duration parseUptime(std::string_view text, log::TraceBatch& trace) {
  Result<Duration> parsed = ParseDuration(text);
  if (!parsed.ok()) parsed = ParseDuration(std::string(text) + "m");
  const Duration d = parsed.ok() ? parsed.value() : 0;
  if (trace.enabled()) {
    trace.Add("Parsed uptime: {} -> {} seconds", FormatDuration(d), FormatWhole(Seconds(d)));
  }
  return d;
}

std::int64_t ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{kMax} + 1 : std::uint64_t{kMax};
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace qm::collector
