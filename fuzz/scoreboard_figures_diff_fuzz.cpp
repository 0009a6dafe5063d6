// Holds the figures counted from scoreboard records (collector/scoreboard_figures.h) to what the
// report reader makes of ftpwho's report of the same records (tests/scoreboard/
// ftpwho_report_reference.h): the input is a header's daemon pid and start time and then whole
// records, line feeds in their texts made blanks (a line feed splits ftpwho's line, which the
// counting deliberately does not follow); the uptime, user count and sessions by state must agree,
// or the target aborts printing the report.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "collector/report.h"
#include "collector/scoreboard_figures.h"
#include "log/trace.h"
#include "scoreboard/ftpwho_report_reference.h"

using namespace qm::collector;
using qm::scoreboard::Entry;
using qm::scoreboard::Scoreboard;

namespace {

template <std::size_t N>
void NoLineFeeds(char (&field)[N]) {
  for (char& c : field) {
    if (c == '\n') c = ' ';
  }
}

// What the collector takes from a report, as its cycle reads one.
ReportFigures ReadReport(const std::string& report) {
  qm::log::TraceBatch trace(false);
  ReportFigures figures;
  for (std::string_view line : SplitLines(report)) {
    switch (ClassifyLine(line)) {
      case LineKind::kDaemon:
        figures.uptime = calculateUptime(line, trace);
        break;
      case LineKind::kServiceClass:
        figures.users = extractNumber(line, " ", trace);
        break;
      case LineKind::kNoUsers:
        figures.users = 0;
        figures.sessionsSeen = false;
        break;
      case LineKind::kSession:
        ++figures.states[std::string(ScanSession(line).command)];
        figures.sessionsSeen = true;
        break;
      case LineKind::kOther:
        break;
    }
  }
  return figures;
}

bool Same(const ReportFigures& a, const ReportFigures& b) {
  return a.uptime == b.uptime && a.users == b.users && a.states == b.states &&
         a.sessionsSeen == b.sessionsSeen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::time_t kNow = 1800000000;
  Scoreboard board;
  board.header.magic = qm::scoreboard::kMagic;
  board.header.version = qm::scoreboard::kVersion;
  if (size < sizeof(board.header.daemon_pid) + sizeof(board.header.uptime)) return 0;
  std::memcpy(&board.header.daemon_pid, data, sizeof(board.header.daemon_pid));
  data += sizeof(board.header.daemon_pid);
  std::memcpy(&board.header.uptime, data, sizeof(board.header.uptime));
  data += sizeof(board.header.uptime);
  size -= sizeof(board.header.daemon_pid) + sizeof(board.header.uptime);
  for (; size >= sizeof(Entry); data += sizeof(Entry), size -= sizeof(Entry)) {
    Entry entry;
    std::memcpy(&entry, data, sizeof(Entry));
    if (entry.pid == 0) continue;  // a free slot, which the reading skips
    NoLineFeeds(entry.user);
    NoLineFeeds(entry.cmd);
    NoLineFeeds(entry.cmd_arg);
    NoLineFeeds(entry.class_name);
    board.entries.push_back(entry);
  }
  ScoreboardFigures counting(kNow);
  for (const Entry& entry : board.entries) counting.Add(entry);
  const ReportFigures counted = counting.Finish(board.header);
  const std::string report = qm::scoreboard::RenderFtpwhoReport(board, kNow);
  if (!Same(counted, ReadReport(report))) {
    std::fprintf(stderr, "the counted figures differ from the report's:\n%s", report.c_str());
    std::abort();
  }
  return 0;
}
