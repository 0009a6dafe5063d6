// The layout of a trace log line, apart from the process's clock and zone.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "log/time_text.h"

namespace qm::log {

// "2024/05/01 12:34:56 <message>" and a newline, which a final newline of the message stands
// for. Control characters and invalid UTF-8 in the message are written escaped (EscapeControls),
// so that a line is always one line and shows what it holds.
std::string FormatTraceLine(Timestamp now, ZoneLookup zone, std::string_view message);

}  // namespace qm::log
