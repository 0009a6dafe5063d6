// The run function (the process wiring: the Server built, started, served, stopped) and the
// name and version of the program.
#pragma once

#include <string>

#include "error/error.h"

namespace qm {

inline constexpr const char* AppName = "quay_meter";
inline constexpr const char* Version = "1.0.0";
inline constexpr const char* DefaultVersion = "1.0.0";

// How a run ends: main writes the error's text (when there is one) and a newline to standard
// error, and returns the status.
struct RunOutcome {
  int status = 0;
  qm::Error error;  // a failed start-up step or the listener's failure; status 1 with it
};

// Builds the Server, runs start-up, serves until a signal or a listener failure, shuts down.
// Status 0 after a signal-driven stop; the failure, with status 1, after a failed start-up or a
// listener failure; the early exit's status when start-up ended the run at once (a help text, a
// refused command line, --check_config), its texts written already.
RunOutcome Run(const std::string& name, const std::string& version);

}  // namespace qm
