/*
 * Converts between duration text and a signed count of nanoseconds. Parsing eats the text from the
 * front, one number and unit at a time, and adds each term to an unsigned magnitude that may reach
 * 2^63; the sign is applied at the end. Formatting goes the other way and fills a fixed buffer
 * from its last byte backwards, so the smallest unit is written first and each helper returns the
 * new start position.
 */
#include "gocompat/duration.h"

#include <array>
#include <cstdio>

#include "text/text.h"

namespace qm {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

Error InvalidDuration(std::string_view original) {
  return Error("time: invalid duration " + Quote(original));
}

// Consumes the leading [0-9]* of text; false on overflow past 2^63.
bool LeadingInt(std::string_view& text, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // At most 922337203685477580 passes here, so the multiplication below stays far under 2^64 and
    // the second check sees a true value, not a wrapped one. On failure text is left unconsumed.
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLimit) return false;
  }
  text.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; digits past the precision of 63 bits are dropped.
void LeadingFraction(std::string_view& text, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits beyond the precision are still stepped over, so the unit is found after them. Leaving
    // value and scale alone together keeps their quotient right.
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  text.remove_prefix(i);
}

// Zero means an unknown unit. The micro prefix is accepted both as the micro sign U+00B5 and as
// the Greek letter mu U+03BC.
std::uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsNumberChar(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// Writes the fraction digits of v (prec of them, trailing zeros dropped) in front of position w.
std::size_t FormatFraction(std::array<char, 32>& buf, std::size_t w, std::uint64_t& v, int prec) {
  // With v = 1500000 and prec = 6, five zeros are skipped, "5" and "." are written, and v is left
  // as 1 for FormatInt. An all-zero fraction writes no point either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(std::array<char, 32>& buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration{0};
  if (text.empty()) return InvalidDuration(original);

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!IsNumberChar(text[0])) return InvalidDuration(original);
    std::uint64_t whole = 0;
    const std::size_t before = text.size();
    if (!LeadingInt(text, whole)) return InvalidDuration(original);
    // Comparing sizes shows whether digits were consumed: ".5s" and "1.s" both pass, a point
    // without digits on either side does not.
    const bool has_whole = text.size() != before;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      const std::size_t at = text.size();
      LeadingFraction(text, fraction, scale);
      has_fraction = text.size() != at;
    }
    if (!has_whole && !has_fraction) return InvalidDuration(original);

    // The unit runs up to the next digit or point, so "1h-30m" fails on the unknown unit "h-".
    std::size_t i = 0;
    while (i < text.size() && !IsNumberChar(text[i])) ++i;
    if (i == 0) return Error("time: missing unit in duration " + Quote(original));
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(original));
    }
    if (whole > kLimit / unit) return InvalidDuration(original);
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, which gives 5 * (3.6e12 / 10) = 1.8e12 ns, or 30
      // minutes.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return InvalidDuration(original);
    }
    // Both terms are at most 2^63, so check before adding: their sum could wrap to zero.
    if (whole > kLimit - total) return InvalidDuration(original);
    total += whole;
  }
  // A negative total may be exactly 2^63, the most negative value; without the sign that total is
  // refused below.
  if (negative) return static_cast<Duration>(~total + 1);  // two's complement of the magnitude
  if (total > kLimit - 1) return InvalidDuration(original);
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const bool negative = d < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  // Negating in unsigned arithmetic also works for the most negative value, whose magnitude does
  // not fit in a Duration.
  if (negative) u = ~u + 1;

  if (u < static_cast<std::uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      prec = 3;
      buf[--w] = '\xb5';  // the micro sign, U+00B5, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves u = 90; then 30 is written as seconds and 1 as
    // minutes, giving "1m30.5s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        // Hours are not reduced further: 100 hours print as "100h0m0s".
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace qm
