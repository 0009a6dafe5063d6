#include "scoreboard/ftpwho_report_reference.h"

#include <strings.h>

#include <string_view>

#include "scoreboard/ftpwho_line.h"

namespace qm::scoreboard {
namespace {

// "<n> day(s), " when there are days, then "<hh> hr(s) <mm> min" or "<m> min".
std::string Uptime(std::time_t since, std::time_t now) {
  const std::time_t secs = now - since;
  std::string out;
  const int days = static_cast<int>(secs) / (60 * 60 * 24);
  if (days) AppendPrintf(out, "%d day%s, ", days, days != 1 ? "s" : "");
  int minutes = static_cast<int>(secs) / 60;
  const int hours = minutes / 60 % 24;
  minutes %= 60;
  if (hours) {
    AppendPrintf(out, "%2d hr%s %02d min", hours, hours != 1 ? "s" : "", minutes);
  } else {
    AppendPrintf(out, "%d min", minutes);
  }
  return out;
}

struct ClassCount {
  std::string name;
  unsigned long count = 0;
};

// ftpwho's tally: a new class takes the next of its 100 places; once all are taken, a session
// of yet another class is counted nowhere.
void CountClass(std::vector<ClassCount>& classes, std::string_view name) {
  constexpr std::size_t kMaxClasses = 100;
  for (ClassCount& known : classes) {
    if (known.name.size() == name.size() &&
        ::strncasecmp(known.name.c_str(), name.data(), name.size()) == 0) {
      ++known.count;
      return;
    }
  }
  if (classes.size() < kMaxClasses) classes.push_back({std::string(name), 1});
}

}  // namespace

std::string RenderFtpwhoReport(const Scoreboard& board, std::time_t now) {
  std::string out;
  if (board.header.daemon_pid == 0) {
    out += "inetd FTP daemon:\n";
  } else {
    AppendPrintf(out, "standalone FTP daemon [%u], up for %s\n",
                 static_cast<unsigned>(board.header.daemon_pid),
                 Uptime(board.header.uptime, now).c_str());
  }
  std::vector<ClassCount> classes;
  for (const Entry& entry : board.entries) {
    CountClass(classes, FieldText(entry.class_name));
    AppendFtpwhoLine(out, entry, now);
  }
  if (classes.empty()) {
    out += "no users connected\n";
    return out;
  }
  for (const ClassCount& known : classes) {
    AppendPrintf(out, "Service class %-20s - %3lu user%s\n", known.name.c_str(), known.count,
                 known.count > 1 ? "s" : "");
  }
  return out;
}

}  // namespace qm::scoreboard
