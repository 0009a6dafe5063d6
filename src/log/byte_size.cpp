/*
 * Parses a size in two parts: the leading numeric run is stripped of commas and read as a double,
 * then the remainder is normalised and looked up in a unit table. The number is judged before the
 * unit, so a text wrong in both reports the number's error. For example, "1,000 kb" becomes 1000
 * times 1e3, or 1000000 bytes.
 */
#include "log/byte_size.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "text/unicode_case.h"
#include "text/text.h"

namespace qm::log {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

constexpr double kKi = 1024.0;
// Names must be lower case, since the lookup compares them with lower-cased input; the empty name
// makes a bare number count as bytes.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", 1e3},
    {"kb", 1e3},
    {"ki", kKi},
    {"kib", kKi},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", kKi* kKi},
    {"mib", kKi* kKi},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kKi* kKi* kKi},
    {"gib", kKi* kKi* kKi},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", kKi* kKi* kKi* kKi},
    {"tib", kKi* kKi* kKi* kKi},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", kKi* kKi* kKi* kKi* kKi},
    {"pib", kKi* kKi* kKi* kKi* kKi},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", kKi* kKi* kKi* kKi* kKi* kKi},
    {"eib", kKi* kKi* kKi* kKi* kKi* kKi},
}};

// 2^64, exactly representable in double precision.
constexpr double kTwoTo64 = 18446744073709551616.0;

qm::Error NumberError(std::string_view number, std::string_view reason) {
  return qm::Error(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(number), reason));
}

// The leading run of digits, "." and ","; reports whether a non-ASCII digit is part of it.
std::size_t NumberPartLength(std::string_view text, bool& foreign_digit) {
  std::size_t end = 0;
  foreign_digit = false;
  while (end < text.size()) {
    std::size_t size = 0;
    const char32_t rune = DecodeRune(text.substr(end), size);
    const bool valid = !(rune == kInvalidRune && size == 1);
    if (!valid || !(rune == '.' || rune == ',' || IsUnicodeDigit(rune))) break;
    // Such digits stay in the run so that they are reported as a bad number, not as part of an
    // unknown unit.
    if (rune > 0x7F) foreign_digit = true;
    end += size;
  }
  return end;
}

// Reads a text of ASCII digits and points as a double, correctly rounded. A value too small
// for double precision reads as zero; one too large is an error.
qm::Result<double> ParseDecimal(const std::string& number) {
  double value = 0;
  const char* first = number.data();
  const char* last = first + number.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  // A second point ends the read early: "1.2.3" stops before ".3", so end differs from last. An
  // empty number, as from "kb", is refused here too.
  if (ec == std::errc::invalid_argument || end != last)
    return NumberError(number, "invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Overflow and underflow share one error code, so the digits before the point decide: a
    // nonzero one means too large, otherwise the value is a tiny fraction.
    const std::string_view whole = std::string_view(number).substr(0, number.find('.'));
    if (whole.find_first_not_of('0') != std::string_view::npos) {
      return NumberError(number, "value out of range");
    }
    return 0.0;
  }
  return value;
}

}  // namespace

qm::Result<std::uint64_t> parseByteSize(std::string_view text) {
  bool foreign_digit = false;
  const std::size_t length = NumberPartLength(text, foreign_digit);
  std::string number;
  for (char c : text.substr(0, length)) {
    if (c != ',') number += c;
  }
  if (foreign_digit) return NumberError(number, "invalid syntax");
  qm::Result<double> value = ParseDecimal(number);
  if (!value.ok()) return value.error();

  const std::string unit = ToLowerUnicode(TrimUnicodeSpace(text.substr(length)));
  for (const Unit& candidate : kUnits) {
    if (candidate.name != unit) continue;
    const double product = value.value() * candidate.multiplier;
    // Checked before the cast, as converting a double outside the target's range is undefined:
    // "16eib" is exactly 2^64 and is refused.
    if (product >= kTwoTo64) return qm::Error(fmt::format("too large: {}", text));
    return static_cast<std::uint64_t>(product);
  }
  return qm::Error(fmt::format("unhandled size name: {}", unit));
}

}  // namespace qm::log
