// The default text of a field value, shared by both line forms.
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "log/log.h"
#include "log/time_text.h"

namespace qm::log {

// Text unchanged, a timestamp as "2024-05-01 12:34:56.789 +0800 CST" in the zone, a boolean as
// true/false, an integer in decimal, another object as its own text.
std::string FieldText(const FieldValue& value, ZoneLookup zone);

// Whether the file form shows the value: text, timestamp, boolean or integer.
bool IsFileFormKind(const FieldValue& value);

}  // namespace qm::log
