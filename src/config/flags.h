// The command-line flags, defined once in the order of the usage text.
//
// Thread-safety: written once by ParseCommandLine on the main thread during start-up, read-only
// afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gocompat/duration.h"
#include "gocompat/flag_parser.h"

namespace qm::config {

// Every flag's variable. Each holds its zero value until ParseCommandLine gives it the value from
// the command line or its default.
struct Flags {
  bool help = false;
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  std::string telemetry_address;
  std::string telemetry_endpoint;
  std::string config_file;
  Duration rate_limit_interval = 0;
  std::int64_t rate_limit_size = 0;
  bool use_ratelimit = false;
  std::string web_config_file;
  bool scrape_traces = true;
  bool strict_config = false;
  bool check_config = false;
  std::string transfer_log;
  Duration header_timeout = 0;
  Duration keepalive_timeout = 0;
  std::string system_log;
  std::string scoreboard_file;
  std::string state_file;
};

const Flags& flags();

// The outcome of a command-line parse: the flags, or what to write before the process ends.
struct CommandLine {
  Flags flags;
  FlagParseResult result;  // result.exit: write result.out and result.err, end with result.status
};

// Parses a whole command line (argv[0] included) without touching the process: the testable
// core of ParseCommandLine.
CommandLine ParseFlags(const std::vector<std::string>& argv, const OutputWidths& widths);

// Start-up's word that the process is to end at once with this status. What the user is to see
// (a help text, the parser's error line, the verdict on the configuration file) has been written
// already: the callers only hand the status up for main to return.
struct EarlyExit {
  int status;
};

// Records the process arguments (argv[0] included) for ParseCommandLine. Called first by main.
void SetProcessArguments(int argc, char** argv);

// Parses the recorded arguments. Returns nothing with every flag set; or, when the command line
// asks for a help text (status 0) or is refused (status 1), writes the text or the line
// "<program>: error: <message>, try --help" and returns the early exit, with no flag set.
std::optional<EarlyExit> ParseCommandLine();

}  // namespace qm::config
