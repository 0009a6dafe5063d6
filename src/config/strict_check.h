// The strict reading of the configuration file behind --strict_config and --check_config: every
// problem that the two passes log and go on from (a missing or unreadable file, a syntax error, a
// type error, a max_size that log set-up would refuse) and the one they pass over in silence (an
// unknown key), each named with the file, its line and its key.
//
// Thread-safety: start-up only, on the main thread (it reads the file through config_file.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/flags.h"
#include "error/error.h"

namespace qm::config {

// The problems of the file at path, one text each: "<path>:<line>: unknown key \"adress\"",
// "<path>:<line>: key \"port\": cannot unmarshal !!str `ninety` into int64", or the read or
// syntax error with the path. Empty for a good file, an empty one included (nothing to override).
std::vector<std::string> ConfigFileProblems(const std::string& path);

// --check_config, after the command-line parse: writes "<path>: the configuration file is valid"
// to standard output and returns an early exit with status 0, or writes each problem on a line
// of standard error and returns one with status 1. Without the flag: nothing, the file unread.
std::optional<EarlyExit> RunConfigCheck();

// --strict_config, after the command-line parse: the problems as one error ("<problem>;
// <problem>") for start-up to stop on. Without the flag, or for a good file: success.
qm::Error StrictConfigError();

}  // namespace qm::config
