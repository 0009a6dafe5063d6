#include "gocompat/float_format.h"

#include <charconv>
#include <cmath>

namespace qm {
namespace {

// Exponent notation is used outside this range of decimal exponents, as Prometheus clients do.
constexpr int kSmallestPlainExponent = -4;
constexpr int kLargestPlainExponent = 5;

// The exponent that to_chars wrote after the "e": a sign and at least two digits.
int ReadExponent(const char* p, const char* end) {
  const bool negative = *p == '-';
  int exponent = 0;
  std::from_chars(p + 1, end, exponent);
  return negative ? -exponent : exponent;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The scientific form gives the shortest round-trip digits and the decimal exponent; the
  // plain form is laid out from those digits so that both notations agree digit for digit.
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') out += *p++;
  const char* e = p;
  while (e != end && *e != 'e') ++e;
  const int exponent = ReadExponent(e + 1, end);
  if (exponent < kSmallestPlainExponent || exponent > kLargestPlainExponent) {
    // to_chars already writes a sign and at least two exponent digits.
    out.append(p, static_cast<std::size_t>(end - p));
    return;
  }
  std::string digits;
  digits.reserve(20);
  for (const char* d = p; d != e; ++d) {
    if (*d != '.') digits += *d;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    return;
  }
  out.append(digits, 0, integer_digits);
  out += '.';
  out.append(digits, integer_digits);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

}  // namespace qm
