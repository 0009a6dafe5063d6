/*
 * Builds operating-system error texts in layers: the C library's wording for an errno value, the
 * same with a small first letter, then the operation and paths in front of it. The overloads that
 * take a ready reason use it unchanged.
 */
#include "error/os_error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace qm {

std::string ErrnoMessage(int error_number) {
  // The result is copied into a std::string before buffer goes out of scope, so the pointer from
  // strerror_r does not outlive it.
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string ErrnoText(int error_number) {
  std::string text = ErrnoMessage(error_number);
  // The cast keeps tolower defined for bytes above 127, which a signed char would pass as
  // negative.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view operation, std::string_view path, int error_number) {
  return fmt::format("{} {}: {}", operation, path, ErrnoText(error_number));
}

Error PathError(std::string_view operation, std::string_view path, std::string_view reason) {
  return Error(fmt::format("{} {}: {}", operation, path, reason));
}

Error PathError(std::string_view operation, std::string_view path, int error_number) {
  return Error(PathErrorText(operation, path, error_number));
}

Error LinkError(std::string_view operation, std::string_view old_path, std::string_view new_path,
                std::string_view reason) {
  return Error(fmt::format("{} {} {}: {}", operation, old_path, new_path, reason));
}

Error LinkError(std::string_view operation, std::string_view old_path, std::string_view new_path,
                int error_number) {
  return LinkError(operation, old_path, new_path, ErrnoText(error_number));
}

}  // namespace qm
