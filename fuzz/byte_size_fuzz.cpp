// Fuzzes parseByteSize: it must never crash, must fail only with one of its three kinds of
// error, and must give the same count for texts that differ only in ways the syntax ignores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/byte_size.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto result = qm::log::parseByteSize(text);
  if (!result.ok()) {
    const std::string& message = result.error().message();
    Check(StartsWith(message, "strconv.ParseFloat: parsing \"") ||
          StartsWith(message, "unhandled size name: ") || message == "too large: " + text);
    return 0;
  }
  // Blanks after the unit, a leading zero and a comma after the first digit change nothing.
  const auto trailing = qm::log::parseByteSize(text + " \t");
  Check(trailing.ok() && trailing.value() == result.value());
  const auto leading_zero = qm::log::parseByteSize("0" + text);
  Check(leading_zero.ok() && leading_zero.value() == result.value());
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    const auto comma = qm::log::parseByteSize(text.substr(0, 1) + "," + text.substr(1));
    Check(comma.ok() && comma.value() == result.value());
  }
  return 0;
}
