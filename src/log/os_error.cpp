/*
 * Builds the error texts for calls on one path or two. The errno overloads translate the number
 * with ErrnoText and delegate to the reason overloads, so each shape is spelled once.
 */
#include "log/os_error.h"

#include <fmt/format.h>

#include "util/os_error.h"

namespace qm::log {

qm::Error PathError(std::string_view op, std::string_view path, std::string_view reason) {
  return qm::Error(fmt::format("{} {}: {}", op, path, reason));
}

// Pass an errno value saved right after the failed call, as later calls may overwrite errno.
qm::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, ErrnoText(errnum));
}

qm::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    std::string_view reason) {
  return qm::Error(fmt::format("{} {} {}: {}", op, old_path, new_path, reason));
}

qm::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    int errnum) {
  return LinkError(op, old_path, new_path, ErrnoText(errnum));
}

}  // namespace qm::log
