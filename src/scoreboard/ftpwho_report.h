// The report ftpwho prints, without options, for a scoreboard: the same text, byte for byte, that
// ProFTPD 1.3.8's ftpwho writes for the same entries at the same second, so that the report
// reader gives the same metrics either way.
//
// Thread-safety: a pure function; callable from any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "scoreboard/scoreboard_file.h"

namespace qm::scoreboard {

// The daemon line ("standalone FTP daemon [<pid>], up for <uptime>" or "inetd FTP daemon:"), one
// line per entry in file order (authenticating, idle, or its command with the transfer's
// progress), then a "Service class" line per class in order of first appearance (classes compared
// without case, at most 100) or "no users connected". Ages are counted up to `now`.
std::string RenderFtpwhoReport(const Scoreboard& board, std::time_t now);

// The same report built one entry at a time, as a reading hands them over.
class FtpwhoReportWriter {
 public:
  explicit FtpwhoReportWriter(std::time_t now) : now_(now) {}

  // The next slot in use, in file order.
  void Add(const Entry& entry);

  // The whole report for a file with this header and the entries added.
  std::string Finish(const Header& header) const;

 private:
  struct ClassCount {
    std::string name;
    unsigned long count = 0;
  };

  const std::time_t now_;
  std::string lines_;
  std::vector<ClassCount> classes_;
};

}  // namespace qm::scoreboard
