/*
 * Loops over write(2) until the buffer is out, and pairs any failure with the count already
 * written.
 */
#include "log/writer.h"

#include <errno.h>
#include <unistd.h>

#include "error/os_error.h"

namespace qm::log {

std::size_t WriteAll(int fd, std::string_view bytes, int& errnum) {
  errnum = 0;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop forever.
    if (n <= 0) {
      errnum = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

WriteResult FdWriter::Write(std::string_view bytes) {
  int errnum = 0;
  const std::size_t written = WriteAll(fd_, bytes, errnum);
  if (errnum != 0) return {written, PathError("write", name_, errnum)};
  return {written, {}};
}

}  // namespace qm::log
