// Names of parameterised cases. GoogleTest accepts letters, digits and '_' only, and ctest lists
// and selects tests by these names, so they have to read well and stay the same from build to
// build (the default, a byte dump of the case, does neither).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::test_support {

// LABEL as a test name: letters and digits stay, a blank becomes '_', a UTF-8 character beyond
// ASCII becomes _U<code point in hex>, any other byte _<hex>; "Empty" for the empty label. A label
// longer than the cap keeps its start and ends in a hash of the whole, so that distinct long
// labels keep distinct names.
inline std::string CaseName(std::string_view label) {
  constexpr std::size_t kCap = 48;
  constexpr char kHex[] = "0123456789ABCDEF";
  if (label.empty()) return "Empty";
  std::string name;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto byte = static_cast<unsigned char>(label[i]);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z')) {
      name += static_cast<char>(byte);
      continue;
    }
    if (byte == ' ') {
      name += '_';
      continue;
    }
    // A well-formed multi-byte sequence reads better as its code point than as its bytes.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
    char32_t code = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : byte & 0x1F;
    bool whole = length > 1 && byte < 0xF5 && i + length <= label.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(label[i + k]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (whole) {
      std::string digits;
      for (; code != 0; code >>= 4) digits.insert(digits.begin(), kHex[code & 0xF]);
      name += "_U" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
      i += length - 1;
    } else {
      name += {'_', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  if (name.size() <= kCap) return name;
  std::uint32_t hash = 2166136261u;  // FNV-1a: the same in every build
  for (const char c : label) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  std::string tail = "_";
  for (int shift = 28; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 0xF];
  return name.substr(0, kCap - tail.size()) + tail;
}

// The name generator of a suite whose case carries a readable `name`.
struct NameField {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace qm::test_support
