// One line of ProFTPD's system log, read in one pass without a regular expression, in either of
// the two shapes ProFTPD writes it:
//
//   its own file (SystemLog):  2026-12-18 03:39:27,494 HOST proftpd[PID] SERVER (CLIENT[IP]): TEXT
//   through syslog:            <syslog prefix> proftpd[PID]: SERVER (CLIENT[IP]) - TEXT
//
// A line of the master process has no client part, and LogOptions can leave out the time, the host
// and the server, or name the process by its role (daemon[PID], session[PID]) in the file. Only the
// events the counters need are taken from TEXT; the user name, the client and the addresses are
// skipped over, never kept, so they can never reach a label value. A user name is the client's
// bytes (blanks, brackets and colons included), so the words after it are matched from the line's
// end.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace qm::systemlog {

// What a line tells, each with a bounded set of label values (below).
enum class Event {
  kLogin,          // a successful login, by kind
  kLoginFailure,   // a failed login, by reason
  kRefused,        // a connection refused at a limit, by the directive that set it
  kTimeout,        // a session ended by a timeout, by the directive that set it
  kSessionOpened,  // a session opened, by protocol
  kDaemonStart,    // the daemon started (no label)
};
inline constexpr int kEventCount = 6;

// How a line was read.
enum class LineKind {
  kEvent,         // a ProFTPD line of one of the events
  kUncounted,     // a ProFTPD line of no event counted here (a session closed, a PAM line)
  kOtherProgram,  // a line of another program, in a file syslog shares
  kUnreadable,    // a ProFTPD line whose shape is broken (cut off, say)
};

struct SystemLogLine {
  LineKind kind = LineKind::kUncounted;
  Event event = Event::kLogin;
  int value = 0;            // index into EventLabelValues(event)
  std::string_view reason;  // why the line is unreadable (a static text)
};

// The label name of an event's counter ("" for one without a label) and its values, in the order
// of SystemLogLine::value.
std::string_view EventLabelName(Event event);
std::span<const std::string_view> EventLabelValues(Event event);

// Reads one line, without its newline.
SystemLogLine ParseSystemLogLine(std::string_view line);

}  // namespace qm::systemlog
