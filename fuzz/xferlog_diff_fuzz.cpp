// Holds the transfer log reader, which finds a line's fields 64 bytes at a time, to the plain
// form that finds them byte by byte (tests/transfers/xferlog_reference.h): on every line of the
// input both give the same transfer or the same reason, or the target aborts naming the line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/text.h"
#include "transfers/xferlog_line.h"
#include "transfers/xferlog_reference.h"

using namespace qm::transfers;

namespace {

bool Same(const ParsedLine& a, const ParsedLine& b) {
  if (a.ok != b.ok) return false;
  if (!a.ok) return a.reason == b.reason;
  return a.transfer.direction == b.transfer.direction &&
         a.transfer.completion == b.transfer.completion && a.transfer.bytes == b.transfer.bytes &&
         a.transfer.seconds == b.transfer.seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    if (!Same(ParseXferlogLine(line), reference::ParseXferlogLine(line))) {
      std::fprintf(stderr, "the reading differs on %s\n", qm::Quote(line).c_str());
      std::abort();
    }
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  return 0;
}
