// Switching the leveled log between its two forms.
//
// Thread-safety: meant for the main thread during start-up; each change is made under the log's
// lock, so concurrent log calls see either the old or the new state.
#pragma once

#include <memory>
#include <string_view>

#include "log/config.h"
#include "error/error.h"

namespace qm::log {

class LeveledLog;
class Writer;

// Puts the leveled log into its start-up form: key=value lines on standard error, threshold info.
void InitDefaultLog();

// With a rotator: caller reporting on, the file form, the rotator as the only output. Without
// one those stay. Then the threshold: "info", "warn" or "debug" in any letter case; anything
// else selects warn and logs "unknown log level: <level>, use default level: warn" and
// "support level is [debug,info,warn]" at warn level.
void Init(std::shared_ptr<Writer> rotator, std::string_view level);
void Init(LeveledLog& log, std::shared_ptr<Writer> rotator, std::string_view level);

// The log-setup step of start-up: reads max_size, builds the rotating file writer and switches the
// leveled log to the file form at the configured level. On a refused max_size it logs
// "Parsing log size failed: ..." and returns the error; nothing else changes. A size of 2^63
// bytes or more is taken as the largest signed 64-bit limit (the file then never rotates for
// size).
qm::Error SetupFileLog(const Config& config);

}  // namespace qm::log
