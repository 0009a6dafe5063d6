// The plain form of reading a transfer log line: every field found byte by byte and kept in an
// array, each name compared as text. The reader of transfers/xferlog_line.h finds the fields of
// many bytes at once; the unit tests and a differential fuzz target hold it to this form.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "transfers/xferlog_line.h"

namespace qm::transfers::reference {

// Reads one line as ParseXferlogLine does: the same transfer, or the same reason.
ParsedLine ParseXferlogLine(std::string_view line);

}  // namespace qm::transfers::reference
