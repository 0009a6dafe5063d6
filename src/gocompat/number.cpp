/*
 * Reads doubles and 64-bit integers from text by judging the syntax first and converting
 * afterwards. A float is tried as a special word, then checked against the literal grammar, and
 * only then passed without its underscores to strtod, so strtod never decides what is valid. Both
 * integer readers share one routine that picks the base from the prefix and adds up the digits;
 * the signed reader strips the sign before it and applies the int64 limits after it. A syntax
 * error takes precedence over a range error.
 */
#include "gocompat/number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "text/ascii.h"

namespace qm {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Whether underscores stand only between digits (or between a base prefix and a digit).
bool UnderscoresOk(std::string_view s) {
  // Class of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" passes; "1__0" and "1_.5" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" is accepted.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool IsFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  // Needs a character after the prefix: a bare "0x" is read as decimal, stops at the "x" and fails
  // the full-length check below.
  if (i + 2 < n && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  // In a hexadecimal mantissa "e" is a digit, so the exponent letter there is "p".
  if (i < n && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    for (; i < n && (IsDigit(s[i]) || s[i] == '_'); ++i) underscores = underscores || s[i] == '_';
  } else if (hex) {
    return false;
  }
  if (i != n) return false;
  return !underscores || UnderscoresOk(s);
}

bool SpecialFloat(std::string_view s, double& value) {
  std::string lower;
  for (char c : s) lower.push_back(Lower(c));
  // Compared before the sign is stripped, so "+nan" is not accepted while "+inf" is.
  if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double sign = 1;
  if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) {
    sign = lower[0] == '-' ? -1 : 1;
    lower.erase(0, 1);
  }
  if (lower == "inf" || lower == "infinity") {
    value = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Digits in a base, accumulated into an unsigned value; false on a bad digit or overflow.
bool Accumulate(std::string_view digits, unsigned base, std::uint64_t& value, bool& overflow) {
  value = 0;
  overflow = false;
  if (digits.empty()) return false;
  for (char c : digits) {
    unsigned d = 0;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests before multiplying, so the value never wraps. Overflow only sets the flag and the
    // result stays true; the loop goes on so that a bad digit further along still counts as a
    // syntax error.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      value = value * base + d;
    }
  }
  return true;
}

NumberStatus ParseUnsigned(std::string_view s, std::uint64_t& value) {
  unsigned base = 10;
  // A lone "0" stays decimal. "017" is octal 15, "08" fails on the digit 8, and "0x" fails because
  // no digits remain.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = Lower(s[1]);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool overflow = false;
  if (!Accumulate(s, base, value, overflow)) return NumberStatus::kSyntax;
  return overflow ? NumberStatus::kRange : NumberStatus::kOk;
}

}  // namespace

NumberStatus ParseFloat(std::string_view text, double& value) {
  if (SpecialFloat(text, value)) return NumberStatus::kOk;
  if (!IsFloatSyntax(text)) return NumberStatus::kSyntax;
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  // strtod sets errno on failure but does not clear it, so an older ERANGE would be mistaken for
  // its own.
  errno = 0;
  value = std::strtod(plain.c_str(), nullptr);
  // strtod also reports underflow with ERANGE; only overflow is an error.
  if (errno == ERANGE && std::isinf(value)) return NumberStatus::kRange;
  return NumberStatus::kOk;
}

NumberStatus ParseUint(std::string_view text, std::uint64_t& value) {
  return ParseUnsigned(text, value);
}

NumberStatus ParseInt(std::string_view text, std::int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const NumberStatus status = ParseUnsigned(text, magnitude);
  // On failure the caller's value is left untouched.
  if (status != NumberStatus::kOk) return status;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: magnitude 2^63 is valid only with a minus sign.
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return NumberStatus::kRange;
  // Negates in unsigned arithmetic, because 2^63 has no positive int64 counterpart. For "-5" the
  // sum is 2^64 - 5, which converts to -5.
  value =
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return NumberStatus::kOk;
}

}  // namespace qm
