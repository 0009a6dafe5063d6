// Operating-system errors in the short form the service prints: the reason in lower case
// ("no such file or directory"), after the operation and the path or paths
// ("open /x: ...", "rename a.log a.log.1: ..."), as text or as error values.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace qm {

// The reason for an errno value as the C library words it ("Permission denied"); unlike
// std::strerror, safe to call from several threads at once.
std::string ErrnoMessage(int error_number);

// The reason for an errno value, first letter in lower case ("permission denied").
std::string ErrnoText(int error_number);

// "<operation> <path>: <reason>", as in "open /etc/x.yaml: no such file or directory".
std::string PathErrorText(std::string_view operation, std::string_view path, int error_number);

// PathErrorText as an error value, with the reason given or taken from an errno value.
Error PathError(std::string_view operation, std::string_view path, std::string_view reason);
Error PathError(std::string_view operation, std::string_view path, int error_number);

// "<operation> <old> <new>: <reason>", as in "rename a.log a.log.1: no such file or directory".
Error LinkError(std::string_view operation, std::string_view old_path, std::string_view new_path,
                std::string_view reason);
Error LinkError(std::string_view operation, std::string_view old_path, std::string_view new_path,
                int error_number);

}  // namespace qm
