// Decimal text of sample values: the shortest digits that read back to the same double, laid out
// the way Prometheus clients print them ("1.5e+06", "0.001", "123456").
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace qm {

// Appends the shortest round-trip form of v: plain decimal notation when the decimal exponent
// is from -4 to 5, otherwise mantissa, "e", sign and at least two exponent digits. NaN, +Inf and
// -Inf are written as such; negative zero keeps its sign ("-0").
void AppendFloat(std::string& out, double v);

// AppendFloat as a value of its own.
std::string FormatFloat(double v);

}  // namespace qm
