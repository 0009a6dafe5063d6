// One session's line of the report ftpwho prints without options: the same text, byte for byte,
// that ProFTPD 1.3.8's ftpwho writes for the same entry at the same second.
//
// Thread-safety: pure functions; callable from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "scoreboard/scoreboard_file.h"

namespace qm::scoreboard {

// The commands whose progress ftpwho shows as a percentage; every other command shows "(n/a)".
bool IsDownload(std::string_view cmd);

// Whether ftpwho shows a download's progress as a whole number ("0", "100", "42"), rather than
// "Inf" (size unknown, bytes moved) or a negative figure.
bool ShowsProgressNumber(off_t size, off_t done);

// printf's formatting appended to `out` (at most 1,023 bytes), so that widths count bytes as
// ftpwho's do.
[[gnu::format(printf, 2, 3)]] void AppendPrintf(std::string& out, const char* format, ...);

// The entry's line and its line feed appended to `out`: pid, user and session age, then
// "(authenticating)", the idle age and "idle", or the progress, command and argument. Ages are
// counted up to `now`.
void AppendFtpwhoLine(std::string& out, const Entry& entry, std::time_t now);

}  // namespace qm::scoreboard
