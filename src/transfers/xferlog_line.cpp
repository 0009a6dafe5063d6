#include "transfers/xferlog_line.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "text/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::transfers {
namespace {

ParsedLine Refused(std::string_view reason) { return ParsedLine{false, {}, reason}; }

// The bytes whose blanks are found at once, one bit each.
constexpr std::size_t kBlock = 64;

// The blanks among the kBlock bytes at p: bit i is set when p[i] is a blank.
std::uint64_t BlankBits(const char* p) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)));
    bits |= std::uint64_t{found} << (16 * i);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kBlock; ++i) bits |= std::uint64_t{p[i] == ' '} << i;
  return bits;
#endif
}

// Where fields start and end among the kBlock bytes of line from base: bit i of starts is set when
// a field starts at base + i, bit i of ends when one ends there (at a blank, or at the line's end).
struct Bounds {
  std::uint64_t starts = 0;
  std::uint64_t ends = 0;
};

Bounds BoundsAt(std::string_view line, std::size_t base) {
  const std::size_t n = std::min(kBlock, line.size() - base);
  std::uint64_t blanks;
  if (n == kBlock) {
    blanks = BlankBits(line.data() + base);
  } else {
    // The bytes past the line's end count as blanks, so that its last field ends there.
    char last[kBlock] = {};
    if (n > 0) std::memcpy(last, line.data() + base, n);
    blanks = BlankBits(last) | (~std::uint64_t{0} << n);
  }
  // Whether the byte before each is a blank; so is the one before the line.
  const std::uint64_t after_blank = (blanks << 1) | (base == 0 || line[base - 1] == ' ' ? 1 : 0);
  return Bounds{~blanks & after_blank, blanks & ~after_blank};
}

// Splits a line into its blank-separated fields from the front. The blanks of kBlock bytes are
// found at once, and with them where fields start and end; a field is then the next bit of each. A
// search byte by byte, or a library call per field, took most of the time a line took.
class FrontFields {
 public:
  explicit FrontFields(std::string_view line) : line_(line), bounds_(BoundsAt(line, 0)) {}

  // The next field, after the run of blanks before it (the date has one: "Dec  6"); empty at the
  // line's end.
  std::string_view Next() {
    while (bounds_.starts == 0) {
      if (base_ + kBlock >= line_.size()) {
        pos_ = line_.size();
        return {};
      }
      advance();
    }
    const std::size_t start = base_ + std::countr_zero(bounds_.starts);
    bounds_.starts &= bounds_.starts - 1;
    while (bounds_.ends == 0) advance();
    pos_ = base_ + std::countr_zero(bounds_.ends);
    bounds_.ends &= bounds_.ends - 1;
    return std::string_view(line_.data() + start, pos_ - start);
  }

  // Just past the end of the last field taken.
  std::size_t position() const { return pos_; }

 private:
  void advance() {
    base_ += kBlock;
    bounds_ = BoundsAt(line_, base_);
  }

  const std::string_view line_;
  std::size_t base_ = 0;  // where the bytes of bounds_ start
  Bounds bounds_;         // the bounds of the fields not taken yet
  std::size_t pos_ = 0;
};

std::string_view PreviousField(std::string_view text, std::size_t& end) {
  while (end > 0 && text[end - 1] == ' ') --end;
  const std::size_t stop = end;
  while (end > 0 && text[end - 1] != ' ') --end;
  return text.substr(end, stop - end);
}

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

// A three-letter word as one number, 0 for any other word: weekdays and months are compared as
// numbers in a switch, rather than name by name.
constexpr std::uint32_t Key(std::string_view word) {
  if (word.size() != 3) return 0;
  return static_cast<unsigned char>(word[0]) | static_cast<unsigned char>(word[1]) << 8 |
         static_cast<unsigned char>(word[2]) << 16;
}

bool IsWeekday(std::string_view word) {
  switch (Key(word)) {
    case Key("Sun"):
    case Key("Mon"):
    case Key("Tue"):
    case Key("Wed"):
    case Key("Thu"):
    case Key("Fri"):
    case Key("Sat"):
      return true;
    default:
      return false;
  }
}

bool IsMonth(std::string_view word) {
  switch (Key(word)) {
    case Key("Jan"):
    case Key("Feb"):
    case Key("Mar"):
    case Key("Apr"):
    case Key("May"):
    case Key("Jun"):
    case Key("Jul"):
    case Key("Aug"):
    case Key("Sep"):
    case Key("Oct"):
    case Key("Nov"):
    case Key("Dec"):
      return true;
    default:
      return false;
  }
}

// The letter of a one-letter field, or NUL when the field is longer or empty (a line holds no NUL).
char Letter(std::string_view field) { return field.size() == 1 ? field[0] : '\0'; }

bool ValidClock(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
  const long long h = Decimal(text.substr(0, 2), 2);
  const long long m = Decimal(text.substr(3, 2), 2);
  const long long s = Decimal(text.substr(6, 2), 2);
  return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 60;
}

bool ValidDate(std::string_view weekday, std::string_view month, std::string_view day,
               std::string_view clock, std::string_view year) {
  const long long d = Decimal(day, 2);
  return IsWeekday(weekday) && IsMonth(month) && d >= 1 && d <= 31 && ValidClock(clock) &&
         Decimal(year, 4) >= 1000;
}

// Whole seconds as ProFTPD writes them, or with a fraction as other servers do; at most a
// century's worth, so that a corrupt field cannot skew the histogram's sum.
bool ParseSeconds(std::string_view text, double& seconds) {
  // Searched in place: the field is a few digits, too short for a library call (memchr).
  const std::size_t dot = std::find(text.begin(), text.end(), '.') - text.begin();
  const long long whole = Decimal(text.substr(0, dot), 10);
  if (whole < 0 || whole > 100LL * 366 * 24 * 3600) return false;
  seconds = static_cast<double>(whole);
  if (dot == text.size()) return true;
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

// At most 2^64-1: 19 digits always fit, the steps to a 20th are checked.
bool ParseBytes(std::string_view text, std::uint64_t& bytes) {
  constexpr std::size_t kSafeDigits = 19;
  if (text.empty() || text.size() > kSafeDigits + 1) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (i >= kSafeDigits && value > (UINT64_MAX - digit) / 10) return false;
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

std::string_view DirectionName(Direction direction) {
  switch (direction) {
    case Direction::kDownload:
      return "download";
    case Direction::kUpload:
      return "upload";
    case Direction::kDelete:
      return "delete";
  }
  return "";
}

std::string_view CompletionName(Completion completion) {
  return completion == Completion::kComplete ? "complete" : "incomplete";
}

ParsedLine ParseXferlogLine(std::string_view line) {
  // ProFTPD writes C strings: a NUL byte is damage, such as the hole a copy-truncate leaves
  // before the next write of a writer that does not append.
  if (line.find('\0') != std::string_view::npos) return Refused("NUL byte");

  // The fields before the user name, from the line's start: none holds a blank (ProFTPD writes a
  // file name's blanks and control characters as '_').
  FrontFields front(line);
  const std::string_view weekday = front.Next();
  const std::string_view month = front.Next();
  const std::string_view day = front.Next();
  const std::string_view clock = front.Next();
  const std::string_view year = front.Next();
  const std::string_view seconds = front.Next();
  front.Next();  // the client's address
  const std::string_view size = front.Next();
  front.Next();  // the file name
  const std::string_view type = front.Next();
  const std::string_view action = front.Next();
  const std::string_view direction = front.Next();
  const std::string_view access = front.Next();
  // The four after it, from the line's end: service, authentication method, authenticated user id
  // and completion status. Only the last one is used: words of the others would fall into the
  // user name unused.
  std::size_t end = line.size();
  const std::string_view status = PreviousField(line, end);
  PreviousField(line, end);
  PreviousField(line, end);
  const std::string_view service = PreviousField(line, end);
  // The user name lies between the two ends, with a blank on either side. An anonymous user's
  // name is the password the client gave, word for word: it may be empty or hold blanks, so it
  // is never a place to look for a field.
  if (access.empty() || service.empty() || end < front.position() + 2) {
    return Refused("too few fields");
  }

  if (!ValidDate(weekday, month, day, clock, year)) return Refused("date out of range");
  Transfer transfer;
  if (!ParseSeconds(seconds, transfer.seconds)) return Refused("transfer time out of range");
  if (!ParseBytes(size, transfer.bytes)) return Refused("size out of range");

  if (Letter(type) != 'a' && Letter(type) != 'b') return Refused("transfer type out of range");
  if (!ValidActionFlag(action)) return Refused("action flag out of range");
  switch (Letter(direction)) {
    case 'o':
      transfer.direction = Direction::kDownload;
      break;
    case 'i':
      transfer.direction = Direction::kUpload;
      break;
    case 'd':
      transfer.direction = Direction::kDelete;
      break;
    default:
      return Refused("direction out of range");
  }
  const char mode = Letter(access);
  if (mode != 'a' && mode != 'r' && mode != 'g') return Refused("access mode out of range");
  switch (Letter(status)) {
    case 'c':
      transfer.completion = Completion::kComplete;
      break;
    case 'i':
      transfer.completion = Completion::kIncomplete;
      break;
    default:
      return Refused("completion status out of range");
  }
  return ParsedLine{true, transfer, {}};
}

}  // namespace qm::transfers
