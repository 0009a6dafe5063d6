// The run function (the process wiring: the Server built, started, served, stopped) and the
// name and version of the program.
#pragma once

#include <string>

#include "error/error.h"

namespace qm {

inline constexpr const char* AppName = "quay_meter";
inline constexpr const char* Version = "1.0.0";
inline constexpr const char* DefaultVersion = "1.0.0";

// Builds the Server, runs start-up, serves until a signal or a listener failure, shuts down.
// Returns the listener's error, empty after a signal-driven stop.
qm::Error Run(const std::string& name, const std::string& version);

}  // namespace qm
