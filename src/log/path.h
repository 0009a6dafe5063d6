// Lexical path helpers and directory creation for the log file.
//
// Thread-safety: pure functions, apart from the file system calls of MakeDirectories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error/error.h"

namespace qm::log {

// The shortest path equivalent to path by lexical processing alone: repeated separators, "."
// elements and ".." elements after a name (or at the root) are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Everything before the last "/", cleaned; "." for a path without a separator.
std::string DirName(std::string_view path);

// Creates the directory and every missing parent with the given mode (the umask applies).
// Succeeds when the directory already exists; fails when a component is not a directory.
qm::Error MakeDirectories(const std::string& path, mode_t mode);

}  // namespace qm::log
