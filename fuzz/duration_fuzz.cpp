// Parses arbitrary text as a duration; whatever parses must print as text that parses back to
// the same value. The integer flag reader gets the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gocompat/duration.h"
#include "gocompat/flag_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qm::Result<qm::Duration> parsed = qm::ParseDuration(text);
  if (parsed.ok()) {
    const std::string printed = qm::FormatDuration(parsed.value());
    const qm::Result<qm::Duration> again = qm::ParseDuration(printed);
    if (!again.ok() || again.value() != parsed.value()) __builtin_trap();
  } else if (parsed.error().message().rfind("time: ", 0) != 0) {
    __builtin_trap();
  }
  (void)qm::ParseIntegerFlag(text);
  return 0;
}
