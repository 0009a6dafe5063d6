// Unicode-aware helpers for reading user-supplied names (log levels, size units).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Lower-cases every code point by the Unicode simple case mapping (one code point to one, so
// "İ" becomes "i" and the Kelvin sign becomes "k"). Each byte that is not part of valid UTF-8
// becomes U+FFFD. ASCII-only text takes a fast path.
std::string ToLowerUnicode(std::string_view text);

// Whether the code point is a decimal digit of any script (general category Nd).
bool IsUnicodeDigit(char32_t rune);

}  // namespace qm
