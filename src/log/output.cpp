/*
 * Sends a text first to standard output, then to the leveled log.
 */
#include "log/output.h"

#include <unistd.h>

#include "log/leveled_log.h"
#include "log/writer.h"

namespace qm::log {

void LogOutputText(std::string_view text) {
  int ignored = 0;
  WriteAll(STDOUT_FILENO, text, ignored);
  // The recorded location is this line, not the caller's.
  TheLog().Log(Level::kInfo, std::source_location::current(), text);
}

}  // namespace qm::log
