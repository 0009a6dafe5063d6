/*
 * Formats one scoreboard entry as a line of text, with ages counted up to the second the caller
 * passes in. AppendFtpwhoLine views the entry's text fields in place, picks one of four layouts
 * from the user and then the command, and has AppendPrintf add the result to the caller's string.
 * ShowsProgressNumber repeats the branches of PercentComplete without formatting, so a change to
 * one has to be made in the other.
 */
#include "scoreboard/ftpwho_line.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qm::scoreboard {

void AppendPrintf(std::string& out, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so the count is capped at what the
  // buffer holds: a 1,500-byte result appends 1,023 bytes. A negative return appends nothing.
  if (size > 0) out.append(line, std::min(static_cast<std::size_t>(size), sizeof(line) - 1));
}

namespace {

// An age as "<m>m<s>s" under an hour, "<h>h<m>m" from then on; "-" when unset.
std::string Age(std::time_t since, std::time_t now) {
  if (since == 0) return "-";
  const auto secs = static_cast<unsigned long>(now - since);
  char text[32] = {};
  if (secs < 3600) {
    std::snprintf(text, sizeof(text) - 1, "%lum%lus", secs / 60, secs % 60);
  } else {
    std::snprintf(text, sizeof(text) - 1, "%luh%lum", secs / 3600,
                  (secs - secs / 3600 * 3600) / 60);
  }
  return text;
}

// The order of the tests matters: nothing moved gives "0" even when the size is 0 too, and the
// size test keeps the division from a zero divisor.
std::string PercentComplete(off_t size, off_t done) {
  if (done == 0) return "0";
  if (size == 0) return "Inf";
  if (done >= size) return "100";
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f",
                static_cast<double>(done) / static_cast<double>(size) * 100.0);
  return text;
}

}  // namespace

bool IsDownload(std::string_view cmd) {
  return cmd == "RETR" || cmd == "READ" || cmd == "scp download";
}

bool ShowsProgressNumber(off_t size, off_t done) {
  if (done == 0) return true;
  if (size == 0) return false;
  if (done >= size) return true;
  // "%.0f" writes a sign for any negative share, even one that rounds to 0 ("-0").
  return !(static_cast<double>(done) / static_cast<double>(size) * 100.0 < 0);
}

void AppendFtpwhoLine(std::string& out, const Entry& entry, std::time_t now) {
  const std::string_view user = FieldText(entry.user);
  const std::string_view cmd = FieldText(entry.cmd);
  const std::string_view arg = FieldText(entry.cmd_arg);
  const int pid = static_cast<int>(entry.pid);
  const int userSize = static_cast<int>(user.size());
  const int cmdSize = static_cast<int>(cmd.size());
  const int argSize = static_cast<int>(arg.size());
  const std::string session = Age(entry.begin_session, now);
  // Tested before the command, so a session without a login shows as authenticating whatever its
  // command field holds.
  if (user == "(none)") {
    AppendPrintf(out, "%5d %-8.*s [%6s] (authenticating)\n", pid, userSize, user.data(),
                 session.c_str());
  } else if (cmd == "idle") {
    AppendPrintf(out, "%5d %-8.*s [%6s] %6s %.*s\n", pid, userSize, user.data(), session.c_str(),
                 Age(entry.begin_idle, now).c_str(), cmdSize, cmd.data());
  } else if (IsDownload(cmd)) {
    AppendPrintf(out, "%5d %-8.*s [%6s] (%3s%%) %.*s %.*s\n", pid, userSize, user.data(),
                 session.c_str(), PercentComplete(entry.xfer_size, entry.xfer_done).c_str(),
                 cmdSize, cmd.data(), argSize, arg.data());
  } else {
    AppendPrintf(out, "%5d %-8.*s [%6s] (n/a) %.*s %.*s\n", pid, userSize, user.data(),
                 session.c_str(), cmdSize, cmd.data(), argSize, arg.data());
  }
}

}  // namespace qm::scoreboard
