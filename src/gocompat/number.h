// Number readers with the syntax and error texts of the Go strconv package, which the flags and
// the configuration file follow.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

enum class NumberStatus { kOk, kSyntax, kRange };

// A floating-point literal: optional sign, a decimal mantissa with optional exponent or a
// hexadecimal one with a mandatory binary exponent ("0x1p4"), underscores only between digits,
// and "inf", "infinity", "nan" in any letter case. A value beyond the double range is kRange
// (value set to plus or minus infinity).
NumberStatus ParseFloat(std::string_view text, double& value);

// An integer with its base taken from the prefix: "0x" hexadecimal, "0o" or a leading "0"
// octal, "0b" binary, else decimal; optional sign. No underscores. kRange outside int64.
NumberStatus ParseInt(std::string_view text, std::int64_t& value);

// The same without sign, for the range of uint64.
NumberStatus ParseUint(std::string_view text, std::uint64_t& value);

}  // namespace qm
