#include "log/trace.h"

#include <unistd.h>

#include <mutex>

#include "log/trace_line.h"
#include "log/writer.h"
#include "text/text.h"

namespace qm::log {

std::string FormatTraceLine(Timestamp now, ZoneLookup zone, std::string_view message) {
  // Messages carry text from outside (a report's user and file names): one message is one line,
  // and nothing in it may steer the terminal it is read on.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = FormatTracePrefix(ToCivil(now, zone));
  line += EscapeControls(message);
  line += '\n';
  return line;
}

void TraceLine(std::string_view message) {
  static std::mutex* const mu = new std::mutex;
  const std::string line = FormatTraceLine(std::chrono::system_clock::now(), LocalZone, message);
  std::lock_guard lock(*mu);
  int ignored = 0;
  WriteAll(STDERR_FILENO, line, ignored);
}

}  // namespace qm::log
