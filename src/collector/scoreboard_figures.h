// The figures of the five metrics counted straight from the entries of ProFTPD's scoreboard,
// with the meaning the report reader gives ftpwho's report of the same entries at the same second:
// the same uptime (whole minutes; none from an inetd daemon), the same user count (the count of
// the last service class in order of first appearance, as the reader keeps the last "Service
// class" line), the same state per session ("(authenticating)", "idle", the command of a transfer
// or listing, "" for a line the reader cannot take apart, such as a download of unknown size
// shown as "(Inf%)"), and no session at all for an entry whose pid is negative.
//
// An entry whose user, command or argument holds brackets could make the reader find its session
// time elsewhere in the line; such an entry's line is written and read as the report's would be.
// A line feed inside a field would split the report's line in two; the counting keeps to one
// session per entry.
//
// Thread-safety: an object belongs to one reading on one thread.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/proftpd.h"
#include "scoreboard/scoreboard_file.h"

namespace qm::collector {

// The state the report reader gives the report's line of `entry` (pid above 0).
std::string ConnectionState(const scoreboard::Entry& entry, std::time_t now);

class ScoreboardFigures {
 public:
  // Ages and the uptime are counted up to `now`.
  explicit ScoreboardFigures(std::time_t now) : now_(now) {}

  // The next slot in use, in file order.
  void Add(const scoreboard::Entry& entry);

  // The figures of a file with this header and the entries added.
  ReportFigures Finish(const scoreboard::Header& header) const;

 private:
  struct ClassCount {
    std::string name;
    unsigned long count = 0;
  };

  void countClass(std::string_view name);

  const std::time_t now_;
  std::vector<ClassCount> classes_;
  std::map<std::string, int, std::less<>> states_;
  bool sessionsSeen_ = false;
  std::string scratch_;  // the text an entry's state is read from, reused
};

}  // namespace qm::collector
