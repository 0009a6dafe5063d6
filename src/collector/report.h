// Reading the text report of ProFTPD's ftpwho: which kind each line is, the daemon's uptime, the
// user count, and one session record per client line.
//
// Nothing in a report is fatal: a line without the expected shape yields 0, an empty record, or
// is ignored. Every conversion writes a trace line (log::Trace) showing what it read and made.
// The patterns are compiled once, on first use; one that fails to compile ends the process.
//
// Thread-safety: pure functions apart from the trace lines; callable from any thread.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gocompat/duration.h"

namespace qm::collector {

// Compiles every fixed pattern now rather than on first use, so that a pattern that does not
// compile ends the process at start-up and not at the first scrape.
void CompilePatterns();

// The report split at every line feed, which is removed; the text after the last line feed is one
// more line (empty when the report ends with a line feed). Views into `report`.
std::vector<std::string_view> SplitLines(std::string_view report);

enum class LineKind { kDaemon, kServiceClass, kNoUsers, kSession, kOther };

// The first kind whose rule holds, in the order of LineKind.
LineKind ClassifyLine(std::string_view line);

// Uptime units and their seconds.
extern const std::map<std::string, double> uptimeMultipliers;

// The uptime a daemon line states, in seconds; 0 when the line has no uptime in the known shape.
// Traces "Parsed <unit>: <text> -> <seconds> seconds" for days, hrs and min.
double calculateUptime(std::string_view line);

// The second-to-last element of `text` split at `separator` (not empty), as a number; 0 (with a
// trace line naming the conversion error) when it is no decimal number or out of range.
double extractNumber(std::string_view text, std::string_view separator);

// One client line of the report.
struct session {
  std::int64_t PID = 0;
  std::string User;
  Duration BeganSession = 0;
  Duration BeganIdle = 0;
  std::int64_t Progress = 0;
  std::string Command;
  std::string Argument;

  bool operator==(const session&) const = default;
};

// The record in braces, each field as name:value ("%+v"), durations in their text form:
// {PID:4711 User:anna BeganSession:5m0s BeganIdle:2m0s Progress:0 Command:idle Argument:}
std::string FormatSession(const session& record);

// The pattern that reads a session line, chosen by what follows the "]" that closes the session
// time: "(authenticating)" alone, the "(n/a)" marker, a "(NN%)" marker, or an idle time and
// "idle" alone. A line that fits none gets a pattern that matches nothing (the empty record).
const RE2& sessionPattern(std::string_view line);

// Searches `line` with `pattern` and fills a record by group name; the empty record when the
// pattern does not match.
session check(const RE2& pattern, std::string_view line);

// A session's time text as a duration; a bare number, or a trailing number without unit, counts
// minutes; unreadable text gives zero. Traces "Parsed uptime: <duration> -> <seconds> seconds".
Duration parseUptime(std::string_view text);

}  // namespace qm::collector
