#include "transfers/xferlog_reference.h"

#include <array>
#include <initializer_list>

namespace qm::transfers::reference {
namespace {

// weekday month day time year, transfer time, host, size, file name, type, action flag,
// direction, access mode: none holds a blank (ProFTPD writes a file name's blanks and control
// characters as '_'), so they are counted from the line's start.
constexpr int kFrontFields = 13;
// service, authentication method, authenticated user id, completion status, counted from the
// end. Only the last one is used: words of the others would fall into the user name unused.
constexpr int kBackFields = 4;

ParsedLine Refused(std::string_view reason) { return ParsedLine{false, {}, reason}; }

// Blanks separate the fields; runs of them occur in the date ("Dec  6").
std::string_view NextField(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] != ' ') ++pos;
  return text.substr(start, pos - start);
}

std::string_view PreviousField(std::string_view text, std::size_t& end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  const std::size_t stop = end;
  while (end > 0 && text[end - 1] != ' ') --end;
  return text.substr(end, stop - end);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to max_digits digits, or -1.
long long Decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return -1;
  long long value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (word == name) return true;
  }
  return false;
}

bool ValidClock(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  const long long h = Decimal(text.substr(0, 2), 2);
  const long long m = Decimal(text.substr(3, 2), 2);
  const long long s = Decimal(text.substr(6, 2), 2);
  return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 60;
}

bool ValidDate(const std::array<std::string_view, kFrontFields>& f) {
  const long long day = Decimal(f[2], 2);
  return OneOf(f[0], {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}) &&
         OneOf(f[1], {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                      "Dec"}) &&
         day >= 1 && day <= 31 && ValidClock(f[3]) && Decimal(f[4], 4) >= 1000;
}

// Whole seconds as ProFTPD writes them, or with a fraction as other servers do; at most a
// century's worth, so that a corrupt field cannot skew the histogram's sum.
bool ParseSeconds(std::string_view text, double& seconds) {
  const std::size_t dot = text.find('.');
  const long long whole = Decimal(text.substr(0, dot), 10);
  if (whole < 0 || whole > 100LL * 366 * 24 * 3600) return false;
  seconds = static_cast<double>(whole);
  if (dot == std::string_view::npos) return true;
  std::string_view fraction = text.substr(dot + 1);
  if (fraction.empty() || fraction.size() > 9) return false;
  double scale = 0.1;
  for (char c : fraction) {
    if (!IsDigit(c)) return false;
    seconds += (c - '0') * scale;
    scale /= 10;
  }
  return true;
}

// At most 2^64-1; 20 digits may overflow, so the last step is checked.
bool ParseBytes(std::string_view text, std::uint64_t& bytes) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  bytes = value;
  return true;
}

// "_" for none, or some of C (compressed), U (uncompressed) and T (tar'ed).
bool ValidActionFlag(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c != '_' && c != 'C' && c != 'U' && c != 'T') return false;
  }
  return true;
}

}  // namespace

ParsedLine ParseXferlogLine(std::string_view line) {
  // ProFTPD writes C strings: a NUL byte is damage, such as the hole a copy-truncate leaves
  // before the next write of a writer that does not append.
  if (line.find('\0') != std::string_view::npos) return Refused("NUL byte");

  std::array<std::string_view, kFrontFields> front;
  std::size_t pos = 0;
  for (auto& field : front) field = NextField(line, pos);
  std::array<std::string_view, kBackFields> back;  // back[0] is the last field of the line
  std::size_t end = line.size();
  for (auto& field : back) field = PreviousField(line, end);
  // The user name lies between the two ends, with a blank on either side. An anonymous user's
  // name is the password the client gave, word for word: it may be empty or hold blanks, so it
  // is never a place to look for a field.
  if (front[kFrontFields - 1].empty() || back[kBackFields - 1].empty() || end < pos + 2) {
    return Refused("too few fields");
  }

  if (!ValidDate(front)) return Refused("date out of range");
  Transfer transfer;
  if (!ParseSeconds(front[5], transfer.seconds)) return Refused("transfer time out of range");
  if (!ParseBytes(front[7], transfer.bytes)) return Refused("size out of range");

  const std::string_view type = front[9];
  const std::string_view direction = front[11];
  const std::string_view access = front[12];
  const std::string_view status = back[0];
  if (type != "a" && type != "b") return Refused("transfer type out of range");
  if (!ValidActionFlag(front[10])) return Refused("action flag out of range");
  if (direction == "o") {
    transfer.direction = Direction::kDownload;
  } else if (direction == "i") {
    transfer.direction = Direction::kUpload;
  } else if (direction == "d") {
    transfer.direction = Direction::kDelete;
  } else {
    return Refused("direction out of range");
  }
  if (access != "a" && access != "r" && access != "g") return Refused("access mode out of range");
  if (status == "c") {
    transfer.completion = Completion::kComplete;
  } else if (status == "i") {
    transfer.completion = Completion::kIncomplete;
  } else {
    return Refused("completion status out of range");
  }
  return ParsedLine{true, transfer, {}};
}

}  // namespace qm::transfers::reference
