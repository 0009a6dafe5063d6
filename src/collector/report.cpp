#include "collector/report.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "log/trace.h"
#include "error/error.h"
#include "text/text.h"

namespace qm::collector {
namespace {

// The fixed patterns. ftpwho of ProFTPD 1.3.8 pads the percentage ("(  5%)") and writes singular
// units ("1 day,", "1 hr"), so the progress and uptime patterns accept both; group names and
// numbering are those every reader relies on.
constexpr std::string_view kUptimePattern =
    R"(standalone FTP daemon \[(?P<pid>\d*)\], up for(\s(?P<days>\d*) days?,)?)"
    R"((\s{1,2}(?P<hrs>\d*) hrs?)? (?P<min>\d*) min)";
constexpr std::string_view kSessionLineTest = R"(^\d+ )";
// A session line is "<pid> <user> [<session time>]" followed by one of four shapes that ftpwho
// writes. The session time holds no brackets, so the first "]" after its "[" closes it; only
// what follows that "]" decides the shape, and a client's file names come only after it.
//
// After the "(n/a)" or "(NN%)" marker ftpwho writes the command, a blank and the argument (a
// file name, possibly empty). The command is the first word, or the two words "scp download" and
// "scp upload" that ProFTPD's SFTP module records; the argument is the rest, so that a file
// name never reaches the command.
constexpr std::string_view kSessionHead =
    R"(\s*(?P<pid>\d+) (?P<user>.+?)\s+\[(?P<began_session>[^\[\]]+)\])";
constexpr std::string_view kIdleTail = R"(\s+(?P<began_idle>\S+)\s+(?P<cmd>idle)$)";
constexpr std::string_view kAuthenticatingTail = R"(\s+(?P<cmd>\(authenticating\))$)";
constexpr std::string_view kNoProgressTail =
    R"(\s+\(n/a\)\s+(?P<cmd>scp (?:download|upload)|\S+)(?P<arg>(?:\s.*)?)$)";
constexpr std::string_view kProgressTail =
    R"(\s+\(\s*(?P<progress>\d+)%\)\s+)"
    R"((?P<cmd>scp (?:download|upload)|\S+)(?P<arg>(?:\s.*)?)$)";
// For a line that fits no shape: matches nothing, so it reads as the empty record.
constexpr std::string_view kNoSessionPattern = R"([^\x00-\xff])";

// Room for group 0 and every capturing group of the fixed patterns (the progress pattern has
// seven), so that a search allocates nothing; a pattern with more is refused at compilation.
constexpr std::size_t kMaxGroups = 8;
using Groups = std::array<std::string_view, kMaxGroups>;

// "." must take any byte but the line feed, invalid UTF-8 included, as a report may hold any
// bytes. Every other element of the patterns is ASCII, so byte-wise matching splits valid UTF-8
// exactly where character-wise matching would.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// A fixed pattern that does not compile is a programming fault. The compiled pattern lives as
// long as the process.
const RE2& Compile(std::string_view text) {
  const auto* re = new RE2(re2::StringPiece(text.data(), text.size()), PatternOptions());
  if (!re->ok() || static_cast<std::size_t>(re->NumberOfCapturingGroups()) >= kMaxGroups) {
    std::fprintf(stderr, "invalid fixed pattern %s: %s\n", std::string(text).c_str(),
                 re->error().c_str());
    std::abort();
  }
  return *re;
}

// Each pattern is compiled on first use, once for the whole process.
const RE2& UptimePattern() {
  static const RE2& re = Compile(kUptimePattern);
  return re;
}
const RE2& SessionLineTest() {
  static const RE2& re = Compile(kSessionLineTest);
  return re;
}
const RE2& SessionHead() {
  static const RE2& re = Compile(kSessionHead);
  return re;
}
const RE2& NoSessionPattern() {
  static const RE2& re = Compile(kNoSessionPattern);
  return re;
}

// One shape of what follows the session time: the test on that text alone, and the whole
// session pattern that reads the line.
struct SessionShape {
  const RE2& tail;
  const RE2& whole;
};

SessionShape MakeShape(std::string_view tail) {
  return {Compile(tail), Compile(std::string(kSessionHead) + std::string(tail))};
}

// In the order in which they are tried; no text fits two of them but "(n/a) idle" and
// "(NN%) idle", which the marker decides.
const std::array<SessionShape, 4>& SessionShapes() {
  static const std::array<SessionShape, 4> shapes = {
      MakeShape(kAuthenticatingTail),
      MakeShape(kNoProgressTail),
      MakeShape(kProgressTail),
      MakeShape(kIdleTail),
  };
  return shapes;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Searches anywhere in the text; each group's text, empty for a group that took no part.
bool Search(const RE2& re, std::string_view text, Groups& groups) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, kMaxGroups> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                pieces.data(), n)) {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const re2::StringPiece& p = pieces[static_cast<std::size_t>(i)];
    groups[static_cast<std::size_t>(i)] =
        p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
  }
  return true;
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

// A decimal integer; text that is no number gives 0, one beyond the range its nearest bound.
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

void CompilePatterns() {
  UptimePattern();
  SessionLineTest();
  SessionHead();
  NoSessionPattern();
  SessionShapes();
}

std::vector<std::string_view> SplitLines(std::string_view report) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t feed = report.find('\n');
    lines.push_back(report.substr(0, feed));
    if (feed == std::string_view::npos) break;
    report.remove_prefix(feed + 1);
  }
  return lines;
}

LineKind ClassifyLine(std::string_view line) {
  if (StartsWith(line, "standalone FTP daemon")) return LineKind::kDaemon;
  if (StartsWith(line, "Service class")) return LineKind::kServiceClass;
  if (line == "no users connected") return LineKind::kNoUsers;
  const std::string_view trimmed = TrimUnicodeSpace(line);
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), SessionLineTest())) {
    return LineKind::kSession;
  }
  return LineKind::kOther;
}

double calculateUptime(std::string_view line) {
  const RE2& re = UptimePattern();
  Groups groups;
  if (!Search(re, line, groups)) return 0;
  double total = 0;
  for (const auto& [index, name] : re.CapturingGroupNames()) {
    const auto unit = uptimeMultipliers.find(name);
    if (unit == uptimeMultipliers.end()) continue;
    std::string_view text = groups[static_cast<std::size_t>(index)];
    if (text.empty()) text = "0";
    // Digits only: the conversion cannot fail (a run of more than 308 digits is infinity).
    const double product = std::strtod(std::string(text).c_str(), nullptr) * unit->second;
    log::Trace("Parsed {}: {} -> {} seconds", name, text, FormatWhole(product));
    total += product;
  }
  return total;
}

double extractNumber(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> elements;
  for (;;) {
    const std::size_t at = text.find(separator);
    elements.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  const std::string_view element = elements.size() >= 2 ? elements[elements.size() - 2] : "";
  const Result<double> number = ParseDecimal(element);
  if (!number.ok()) {
    log::Trace("Failed to extract number from string: {}", number.error().message());
    return 0;
  }
  return number.value();
}

std::string FormatSession(const session& r) {
  return fmt::format(
      "{{PID:{} User:{} BeganSession:{} BeganIdle:{} Progress:{} Command:{} Argument:{}}}", r.PID,
      r.User, FormatDuration(r.BeganSession), FormatDuration(r.BeganIdle), r.Progress, r.Command,
      r.Argument);
}

const RE2& sessionPattern(std::string_view line) {
  re2::StringPiece head;
  if (!SessionHead().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                           RE2::UNANCHORED, &head, 1)) {
    return NoSessionPattern();
  }
  // The whole pattern of the shape chosen here matches with this same head: its user group is
  // the shortest that lets the rest match, and this head already does.
  const std::size_t end = static_cast<std::size_t>(head.data() - line.data()) + head.size();
  const re2::StringPiece tail(line.data() + end, line.size() - end);
  for (const SessionShape& shape : SessionShapes()) {
    if (shape.tail.Match(tail, 0, tail.size(), RE2::ANCHOR_START, nullptr, 0)) return shape.whole;
  }
  return NoSessionPattern();
}

session check(const RE2& pattern, std::string_view line) {
  session record;
  Groups groups;
  if (!Search(pattern, line, groups)) return record;
  for (const auto& [index, name] : pattern.CapturingGroupNames()) {
    const std::string_view text = TrimUnicodeSpace(groups[static_cast<std::size_t>(index)]);
    if (name == "pid") {
      record.PID = ParseInt64(text);
    } else if (name == "user") {
      record.User = std::string(text);
    } else if (name == "began_session") {
      record.BeganSession = parseUptime(text);
    } else if (name == "began_idle") {
      record.BeganIdle = parseUptime(text);
    } else if (name == "progress") {
      record.Progress = ParseInt64(text);
    } else if (name == "cmd") {
      record.Command = std::string(text);
    } else if (name == "arg") {
      record.Argument = std::string(text);
    }
  }
  return record;
}

Duration parseUptime(std::string_view text) {
  Result<Duration> parsed = ParseDuration(text);
  if (!parsed.ok()) parsed = ParseDuration(std::string(text) + "m");
  const Duration d = parsed.ok() ? parsed.value() : 0;
  log::Trace("Parsed uptime: {} -> {} seconds", FormatDuration(d), FormatWhole(Seconds(d)));
  return d;
}

}  // namespace qm::collector
