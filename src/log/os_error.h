// Errors of operating-system calls in the "<op> <path>: <reason>" shape, the reason being
// qm::ErrnoText ("permission denied"), as error values.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::log {

// "<op> <path>: <reason>", as in "open /var/log/x.log: permission denied".
qm::Error PathError(std::string_view op, std::string_view path, std::string_view reason);
qm::Error PathError(std::string_view op, std::string_view path, int errnum);

// "<op> <old> <new>: <reason>", as in "rename a.log a.log.1: no such file or directory".
qm::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    std::string_view reason);
qm::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    int errnum);

}  // namespace qm::log
