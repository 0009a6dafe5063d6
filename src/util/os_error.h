// Operating-system errors in the short form the service prints: the reason in lower case
// ("no such file or directory"), optionally after the operation and the path ("open /x: ...").
//
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace qm {

// The reason for an errno value, first letter in lower case ("permission denied").
std::string ErrnoText(int error_number);

// "<operation> <path>: <reason>", as in "open /etc/x.yaml: no such file or directory".
std::string PathErrorText(const std::string& operation, const std::string& path, int error_number);

}  // namespace qm
