/*
 * Builds the whole report in two phases. Add formats each entry into lines_ at once and tallies
 * its class, so no entry is kept; Finish then puts the daemon line in front and the class totals
 * behind. The header is needed only at the end, which suits a reader that hands over the entries
 * before it returns the header. Every age and the uptime count up to the one now_ fixed at
 * construction.
 */
#include "scoreboard/ftpwho_report.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace qm::scoreboard {
namespace {

// printf's formatting appended to `out`, so that widths count bytes as ftpwho's do.
[[gnu::format(printf, 2, 3)]] void Append(std::string& out, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int size = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (size > 0) out.append(line, std::min(static_cast<std::size_t>(size), sizeof(line) - 1));
}

// "<n> day(s), " when there are days, then "<hh> hr(s) <mm> min" or "<m> min".
std::string Uptime(std::time_t since, std::time_t now) {
  const std::time_t secs = now - since;
  std::string out;
  const int days = static_cast<int>(secs) / (60 * 60 * 24);
  if (days) Append(out, "%d day%s, ", days, days != 1 ? "s" : "");
  // Counted from the full span again, then reduced: 93,784 seconds are 1,563 minutes, so 26 hours,
  // shown as 2 beside the 1 day, and 3 minutes left: "1 day,  2 hrs 03 min".
  int minutes = static_cast<int>(secs) / 60;
  const int hours = minutes / 60 % 24;
  minutes %= 60;
  if (hours) {
    Append(out, "%2d hr%s %02d min", hours, hours != 1 ? "s" : "", minutes);
  } else {
    Append(out, "%d min", minutes);
  }
  return out;
}

// An age as "<m>m<s>s" under an hour, "<h>h<m>m" from then on; "-" when unset.
std::string Age(std::time_t since, std::time_t now) {
  if (since == 0) return "-";
  const auto secs = static_cast<unsigned long>(now - since);
  char text[32] = {};
  if (secs < 3600) {
    std::snprintf(text, sizeof(text) - 1, "%lum%lus", secs / 60, secs % 60);
  } else {
    // An age of 3,725 seconds gives "1h2m"; the 5 seconds left over are dropped.
    std::snprintf(text, sizeof(text) - 1, "%luh%lum", secs / 3600,
                  (secs - secs / 3600 * 3600) / 60);
  }
  return text;
}

std::string PercentComplete(off_t size, off_t done) {
  if (done == 0) return "0";
  if (size == 0) return "Inf";
  if (done >= size) return "100";
  char text[32];
  // Rounds to the nearest whole number, so 996 of 1,000 bytes already reads "100" before the
  // transfer is complete.
  std::snprintf(text, sizeof(text), "%.0f",
                static_cast<double>(done) / static_cast<double>(size) * 100.0);
  return text;
}

// The commands whose progress ftpwho shows as a percentage; every other command shows "(n/a)".
bool Downloading(std::string_view cmd) {
  return cmd == "RETR" || cmd == "READ" || cmd == "scp download";
}

void AppendEntry(std::string& out, const Entry& entry, std::time_t now) {
  const std::string_view user = FieldText(entry.user);
  const std::string_view cmd = FieldText(entry.cmd);
  const std::string_view arg = FieldText(entry.cmd_arg);
  const int pid = static_cast<int>(entry.pid);
  // The lengths go to printf as "%.*s" precisions, which must be int; they are needed because a
  // text that fills its field has no NUL to stop at.
  const int userSize = static_cast<int>(user.size());
  const int cmdSize = static_cast<int>(cmd.size());
  const int argSize = static_cast<int>(arg.size());
  const std::string session = Age(entry.begin_session, now);
  if (user == "(none)") {
    Append(out, "%5d %-8.*s [%6s] (authenticating)\n", pid, userSize, user.data(), session.c_str());
  } else if (cmd == "idle") {
    Append(out, "%5d %-8.*s [%6s] %6s %.*s\n", pid, userSize, user.data(), session.c_str(),
           Age(entry.begin_idle, now).c_str(), cmdSize, cmd.data());
  } else if (Downloading(cmd)) {
    Append(out, "%5d %-8.*s [%6s] (%3s%%) %.*s %.*s\n", pid, userSize, user.data(), session.c_str(),
           PercentComplete(entry.xfer_size, entry.xfer_done).c_str(), cmdSize, cmd.data(), argSize,
           arg.data());
  } else {
    Append(out, "%5d %-8.*s [%6s] (n/a) %.*s %.*s\n", pid, userSize, user.data(), session.c_str(),
           cmdSize, cmd.data(), argSize, arg.data());
  }
}

}  // namespace

void FtpwhoReportWriter::Add(const Entry& entry) {
  // ftpwho's tally: a new class takes the next of its 100 places; once all are taken, a session
  // of yet another class is counted nowhere.
  constexpr std::size_t kMaxClasses = 100;
  const std::string_view name = FieldText(entry.class_name);
  bool counted = false;
  for (ClassCount& known : classes_) {
    // The sizes are compared first because strncasecmp looks only at the first name.size() bytes:
    // without that, "lo" would be counted under a known "local". The spelling seen first is the
    // one reported.
    if (known.name.size() == name.size() &&
        ::strncasecmp(known.name.c_str(), name.data(), name.size()) == 0) {
      ++known.count;
      counted = true;
      break;
    }
  }
  // A session left out of the tally here still gets its line below.
  if (!counted && classes_.size() < kMaxClasses) classes_.push_back({std::string(name), 1});
  AppendEntry(lines_, entry, now_);
}

// Changes nothing in the writer, so entries may still be added afterwards and a later call covers
// them too.
std::string FtpwhoReportWriter::Finish(const Header& header) const {
  std::string out;
  // An estimate that saves reallocations, not a limit: a class line takes at most 47 bytes while
  // its name fits 20 columns and its count 3 digits.
  out.reserve(lines_.size() + 128 + classes_.size() * 48);
  if (header.daemon_pid == 0) {
    out += "inetd FTP daemon:\n";
  } else {
    Append(out, "standalone FTP daemon [%u], up for %s\n", static_cast<unsigned>(header.daemon_pid),
           Uptime(header.uptime, now_).c_str());
  }
  out += lines_;
  // Empty only when no entry was added, since the first one always opens a class, even under an
  // empty name.
  if (classes_.empty()) {
    out += "no users connected\n";
    return out;
  }
  for (const ClassCount& known : classes_) {
    Append(out, "Service class %-20s - %3lu user%s\n", known.name.c_str(), known.count,
           known.count > 1 ? "s" : "");
  }
  return out;
}

std::string RenderFtpwhoReport(const Scoreboard& board, std::time_t now) {
  FtpwhoReportWriter writer(now);
  for (const Entry& entry : board.entries) writer.Add(entry);
  return writer.Finish(board.header);
}

}  // namespace qm::scoreboard
