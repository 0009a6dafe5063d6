// Feeds arbitrary command lines to the flag parser: one argument per line, the first line as the
// COLUMNS value. Arguments naming argument files are defused so that no file is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(
        input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  qm::OutputWidths widths;
  widths.columns = lines.front();
  std::vector<std::string> argv = {"quay_meter"};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string arg = lines[i];
    if (!arg.empty() && arg[0] == '@') arg[0] = '#';
    argv.push_back(arg);
  }
  const qm::config::CommandLine line = qm::config::ParseFlags(argv, widths);
  // Every outcome either ends the process with text to show or sets the flags.
  if (line.result.exit) {
    if (line.result.status != 0 && line.result.err.empty()) __builtin_trap();
    if (line.result.status == 1 && line.result.err.find(": error: ") == std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
