// Holds the one-pass reading of report lines to the regular-expression form of the same shapes
// (tests/collector/report_reference.h): on every line of the input both give the same kind, the
// same uptime texts and the same session fields, or the target aborts naming the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/report.h"
#include "collector/report_reference.h"
#include "text/text.h"

using namespace qm::collector;

namespace {

void Require(bool condition, const char* what, std::string_view line) {
  if (condition) return;
  std::fprintf(stderr, "%s differs on %s\n", what, qm::Quote(line).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : SplitLines(report)) {
    Require((ClassifyLine(line) == LineKind::kSession) == reference::IsSessionLine(line),
            "the session-line test", line);
    Require(ScanUptime(line) == reference::ScanUptime(line), "the uptime", line);
    Require(ScanSession(line) == reference::ScanSession(line), "the session fields", line);
  }
  return 0;
}
