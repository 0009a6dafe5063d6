// The regular-expression form of the report's line shapes: the reference that the one-pass
// reader of collector/report.h is held to, by the unit tests and by a differential fuzz target.
// Each pattern is a search in RE2 syntax and semantics (leftmost-first, byte-wise); its named
// groups are the fields.
//
// Thread-safety: pure functions; the patterns are compiled once, on first use.
#pragma once

#include <string_view>

#include "collector/report.h"

namespace qm::collector::reference {

// "^\d+ " on the line with its white space trimmed.
bool IsSessionLine(std::string_view line);

// The uptime pattern's days, hrs and min groups.
UptimeTexts ScanUptime(std::string_view line);

// Each of the four session patterns (head and shape) searched on the line; the one that matches
// with the earliest session time wins, and among those the first in the order of SessionShape.
SessionFields ScanSession(std::string_view line);

}  // namespace qm::collector::reference
