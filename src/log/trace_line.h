// The layout of a trace log line, apart from the process's clock and zone.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "log/time_text.h"

namespace qm::log {

// "2024/05/01 12:34:56 <message>", with a newline added unless the message ends with one.
std::string FormatTraceLine(Timestamp now, ZoneLookup zone, std::string_view message);

}  // namespace qm::log
