// The whole report ftpwho prints, without options, for a scoreboard: the same text, byte for byte,
// that ProFTPD 1.3.8's ftpwho writes for the same entries at the same second. The exporter counts
// the metrics straight from the entries; the tests hold that counting to what the report reader
// makes of this text.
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

}  // namespace qm::scoreboard
