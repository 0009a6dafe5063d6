// Case-insensitive comparison of protocol names (header field names, tokens, schemes): ASCII
// letters only, whatever the locale, as HTTP defines it.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <string_view>

namespace qm {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

}  // namespace qm
