#include "log/os_error.h"

#include <fmt/format.h>
#include <string.h>

namespace qm::log {

std::string ErrnoText(int errnum) {
  const char* description = ::strerrordesc_np(errnum);
  if (description == nullptr) return fmt::format("errno {}", errnum);
  std::string text(description);
  // glibc capitalises its descriptions; the lower-case form reads better after "path: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

qm::Error PathError(std::string_view op, std::string_view path, std::string_view reason) {
  return qm::Error(fmt::format("{} {}: {}", op, path, reason));
}

qm::Error PathError(std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, ErrnoText(errnum));
}

qm::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                    int errnum) {
  return qm::Error(fmt::format("{} {} {}: {}", op, old_path, new_path, ErrnoText(errnum)));
}

}  // namespace qm::log
