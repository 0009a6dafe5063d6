/*
 * Lower-cases text and recognises decimal digits by binary search in sorted range tables, with
 * ASCII answered before any lookup. ToLowerUnicode decodes each code point, maps it through
 * ToLowerRune and encodes the result again.
 */
#include "text/unicode_case.h"

#include <algorithm>

#include "text/text.h"
#include "text/unicode_tables.h"

namespace qm {
namespace {

char32_t ToLowerRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  const auto* begin = unicode::kLowerRanges;
  const auto* end = begin + unicode::kLowerRangeCount;
  const auto* it = std::upper_bound(
      begin, end, rune, [](char32_t r, const unicode::LowerRange& range) { return r < range.lo; });
  if (it == begin) return rune;
  --it;
  // In a range with a stride, only every stride-th code point from lo is mapped: with lo 0x100 and
  // stride 2, 0x102 is and 0x101 is not.
  if (rune > it->hi || (rune - it->lo) % it->stride != 0) return rune;
  return static_cast<char32_t>(static_cast<std::int32_t>(rune) + it->delta);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t rune = DecodeRune(text, size);
    // The encoded length can change, as when the two bytes of "İ" become one, so the text cannot
    // be lowered in place.
    AppendRune(out, ToLowerRune(rune));
    text.remove_prefix(size);
  }
  return out;
}

bool IsUnicodeDigit(char32_t rune) {
  // Superscripts such as U+00B2 are not decimal digits, so only 0 to 9 count here.
  if (rune < 0x100) return rune >= '0' && rune <= '9';
  const auto* begin = unicode::kDigitRanges;
  const auto* end = begin + unicode::kDigitRangeCount;
  const auto* it = std::upper_bound(
      begin, end, rune, [](char32_t r, const unicode::DigitRange& range) { return r < range.lo; });
  return it != begin && rune <= (it - 1)->hi;
}

}  // namespace qm
