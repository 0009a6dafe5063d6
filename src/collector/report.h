// Reading the text report of ProFTPD's ftpwho: which kind each line is, the daemon's uptime, the
// user count, and one session record per client line.
//
// Nothing in a report is fatal: a line without the expected shape yields 0, an empty record, or
// is ignored. Every conversion adds a trace line to the batch it is given, showing what it read
// and made; a disabled batch skips them. Each line is read in one pass, without backtracking.
//
// Thread-safety: pure functions apart from the trace batch; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gocompat/duration.h"
#include "log/trace.h"

namespace qm::collector {

// The report split at every line feed, which is removed; the text after the last line feed is one
// more line (empty when the report ends with a line feed). Views into `report`.
std::vector<std::string_view> SplitLines(std::string_view report);

enum class LineKind { kDaemon, kServiceClass, kNoUsers, kSession, kOther };

// The first kind whose rule holds, in the order of LineKind.
LineKind ClassifyLine(std::string_view line);

// Uptime units and their seconds.
extern const std::map<std::string, double> uptimeMultipliers;

// The texts of the three units of a daemon line's uptime: "standalone FTP daemon [<pid>], up
// for", optionally a blank, digits and " days," (or " day,"), optionally one or two blanks,
// digits and " hrs" (or " hr"), then a space, digits and " min", at the first place in the line
// where they fit; anything may follow. An optional part is taken when the rest still fits with
// it, the days before the hours and two blanks before one. A unit left out reads as empty.
struct UptimeTexts {
  bool found = false;
  std::string_view days;
  std::string_view hrs;
  std::string_view min;

  bool operator==(const UptimeTexts&) const = default;
};

UptimeTexts ScanUptime(std::string_view line);

// The uptime a daemon line states, in seconds; 0 when the line has no uptime in the known shape.
// Traces "Parsed <unit>: <text> -> <seconds> seconds" for days, hrs and min.
double calculateUptime(std::string_view line, log::TraceBatch& trace);

// The second-to-last element of `text` split at `separator` (not empty), as a number; 0 (with a
// trace line naming the conversion error) when it is no decimal number or out of range.
double extractNumber(std::string_view text, std::string_view separator, log::TraceBatch& trace);

// What follows a session line's "[<session time>]", which decides how the rest is read.
enum class SessionShape { kNone, kAuthenticating, kNoProgress, kProgress, kIdle };

// The fields of a session line as views into it, each without white space at either end, and
// the shape that read them; kNone and empty fields when the line fits no shape.
//
// A session line is "<pid> <user> [<session time>]" and then one of four shapes, tried in this
// order: "(authenticating)" alone; "(n/a)" or a percentage "(NN%)", then the command and its
// argument; or an idle time and "idle" alone. The session time holds no brackets, so a "]"
// closes it; when what follows the first such "]" fits no shape, the next one is tried, so that
// a user name may hold brackets. The command is the first word after the marker, or the two
// words "scp download" and "scp upload" of ProFTPD's SFTP module, so that a file name never
// reaches it; the argument is the rest, possibly empty. The idle time is everything between the
// session time and the final blank, blanks inside included.
struct SessionFields {
  SessionShape shape = SessionShape::kNone;
  std::string_view pid;
  std::string_view user;
  std::string_view began_session;
  std::string_view began_idle;
  std::string_view progress;
  std::string_view command;
  std::string_view argument;

  bool operator==(const SessionFields&) const = default;
};

// `line` holds no line feed.
SessionFields ScanSession(std::string_view line);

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

// The record of a scanned line: numbers and time texts converted, the session time and then the
// idle time traced by parseUptime (nothing traced for a line that fits no shape).
session ToSession(const SessionFields& fields, log::TraceBatch& trace);

// ScanSession and ToSession.
session ReadSession(std::string_view line, log::TraceBatch& trace);

// The record in braces, each field as name:value ("%+v"), durations in their text form:
// {PID:4711 User:anna BeganSession:5m0s BeganIdle:2m0s Progress:0 Command:idle Argument:}
std::string FormatSession(const session& record);

// A session's time text as a duration; a bare number, or a trailing number without unit, counts
// minutes; unreadable text gives zero. Traces "Parsed uptime: <duration> -> <seconds> seconds".
Duration parseUptime(std::string_view text, log::TraceBatch& trace);

// A decimal integer; text that is no number gives 0, one beyond the range its nearest bound.
std::int64_t ParseInt64(std::string_view text);

}  // namespace qm::collector
