// Fuzzes the reading of an ftpwho report: every line is split off, classified and read the way
// a collection cycle reads it, and each conversion is also tried on lines of other kinds.
//
// Every conversion adds a trace line to a batch; this target takes the lines back from the batch
// instead of writing them, so that libFuzzer's own output stays readable at fuzzing speed, and
// checks that each is one clean line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "collector/report.h"
#include "log/trace.h"
#include "text/text.h"

using namespace qm::collector;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Whether text holds no byte below 0x20 and no DEL, and is valid UTF-8.
bool Clean(std::string_view text) {
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t rune = qm::DecodeRune(text, size);
    if (rune < 0x20 || rune == 0x7f || (rune == qm::kInvalidRune && size == 1)) return false;
    text.remove_prefix(size);
  }
  return true;
}

// A command is one word, or one of the two-word scp commands: no other white space that ftpwho
// could have put around it.
bool OneWord(std::string_view text) {
  return text == "scp download" || text == "scp upload" ||
         text.find_first_of(" \t\n\f\r") == text.npos;
}

// What the trace log writes of the messages: whole lines, escaped, with no control character
// nor invalid UTF-8, whatever the report held.
void RequireCleanLines(std::string lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    Require(end != std::string::npos && end > 20);
    Require(Clean(std::string_view(lines).substr(0, end)));
    lines.erase(0, end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);

  std::string rejoined;
  bool first = true;
  for (std::string_view line : SplitLines(report)) {
    if (!first) rejoined += '\n';
    first = false;
    rejoined += line;
    Require(line.find('\n') == std::string_view::npos);

    switch (ClassifyLine(line)) {
      case LineKind::kDaemon:
        break;
      case LineKind::kServiceClass:
        Require(line.find(' ') != std::string_view::npos);
        break;
      case LineKind::kNoUsers:
        Require(line == "no users connected");
        break;
      case LineKind::kSession:
      case LineKind::kOther:
        break;
    }
    qm::log::TraceBatch trace;
    // Units hold digits only: never negative, never NaN.
    const double uptime = calculateUptime(line, trace);
    Require(uptime >= 0);
    const double number = extractNumber(line, " ", trace);
    Require(!std::isnan(number));

    // Process ids and percentages hold digits only.
    const session record = ReadSession(line, trace);
    Require(record.PID >= 0 && record.Progress >= 0);
    Require(OneWord(record.Command));
    const std::string text = FormatSession(record);
    Require(text.rfind("{PID:", 0) == 0 && text.back() == '}');
    trace.Add("Parsed session: {}", text);
    parseUptime(line.substr(0, 64), trace);
    RequireCleanLines(trace.Take());
  }
  Require(rejoined == report);
  return 0;
}
