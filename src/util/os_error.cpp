#include "util/os_error.h"

#include <cctype>
#include <cstring>

namespace qm {

std::string ErrnoText(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  std::string text = ::strerror_r(error_number, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(const std::string& operation, const std::string& path, int error_number) {
  return operation + " " + path + ": " + ErrnoText(error_number);
}

}  // namespace qm
