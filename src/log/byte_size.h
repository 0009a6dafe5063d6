// Byte sizes written as a number and an optional unit: "10MB", "10 mib", "1,000 kb", ".5k".
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "error/error.h"

namespace qm::log {

// Converts a byte-size text to a byte count. The number is the leading run of digits, "." and
// "," (commas are dropped, wherever they stand) read in double precision; the unit is the rest,
// trimmed and lower-cased: "" or "b", decimal k/kb, m/mb, g/gb, t/tb, p/pb, e/eb and binary
// ki/kib ... ei/eib. The product is truncated toward zero.
// Errors: the number reader's ("strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"),
// "unhandled size name: <unit>", and "too large: <text>" for 2^64 bytes or more.
qm::Result<std::uint64_t> parseByteSize(std::string_view text);

}  // namespace qm::log
