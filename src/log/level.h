// Names of the log levels in the two line forms.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "log/log.h"

namespace qm::log {

// "error", "warning", "info", "debug"; "" for a value that is not a level.
std::string_view LevelText(Level level);

// The upper-case level text, "UNKNOWN" when the level has none.
std::string_view LevelUpperText(Level level);

// The ANSI colour code of the terminal variant: 31 error, 33 warn, 36 info, 37 debug.
int LevelColour(Level level);

}  // namespace qm::log
