// ASCII character classes, for the protocols and formats that define theirs in ASCII terms
// (HTTP, ProFTPD's logs and report, Go's number forms), whatever the locale.
//
// Thread-safety: pure functions.
#pragma once

namespace qm {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace qm
