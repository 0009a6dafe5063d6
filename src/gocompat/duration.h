// Durations: signed 64-bit counts of nanoseconds, read from and printed as text in the usual
// "1h30m", "1.5s", "250ms" notation.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace qm {

using Duration = std::int64_t;  // nanoseconds

inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000 * kNanosecond;
inline constexpr Duration kMillisecond = 1000 * kMicrosecond;
inline constexpr Duration kSecond = 1000 * kMillisecond;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

// Parses an optional sign followed by one or more decimal numbers, each with an optional
// fraction and a unit out of ns, us (or µs/μs), ms, s, m, h. A lone "0" needs no unit. The empty
// text, a number without unit and a value outside the 64-bit range are errors; their messages
// quote the input, as in: time: invalid duration "abc".
Result<Duration> ParseDuration(std::string_view text);

// The text form: "0s"; under one second a decimal count of ns, µs or ms ("1.5ms"); otherwise
// hours, minutes and seconds ("2.5s", "1m30s", "1h0m0s"); negatives with a leading "-".
std::string FormatDuration(Duration d);

}  // namespace qm
