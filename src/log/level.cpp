/*
 * Maps a level to its lower-case name, upper-case name and terminal colour code through three
 * independent switches, each with its own fallback for a value outside the enumeration.
 */
#include "log/level.h"

namespace qm::log {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "";
}

std::string_view LevelUpperText(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARNING";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kDebug:
      return 37;
    // Info leaves the switch to share the fallback, so an unknown value is coloured like info.
    case Level::kInfo:
      break;
  }
  return 36;
}

}  // namespace qm::log
