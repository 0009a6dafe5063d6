// Switching the leveled log between its two forms.
#pragma once

#include <string_view>

#include "log/config.h"
#include "util/error.h"

namespace qm::log {

// Puts the leveled log into its start-up form: key=value lines on standard error, threshold info.
void InitDefaultLog();

// The log-setup step of start-up: reads max_size, builds the rotating file writer and switches the
// leveled log to the file form at the configured level. On a refused max_size it logs
// "Parsing log size failed: ..." and returns the error; nothing else changes.
qm::Error SetupFileLog(const Config& config);

}  // namespace qm::log
