/*
 * Opens a path without blocking, then checks the type and size of the open descriptor before
 * reading it to the end. Checking the descriptor rather than the path means that the file examined
 * is the file read, even if the path is replaced in between.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/os_error.h"

namespace qm::config {

ConfigFile::~ConfigFile() {
  // A moved-from object holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

Result<ConfigFile> ConfigFile::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  return ConfigFile(fd, path);
}

Result<std::string> ConfigFile::ReadAll() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return PathError("read", path_, errno);
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) return PathError("read", path_, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error("read " + path_ + ": not a regular file");
  const std::string too_large = "read " + path_ + ": file too large (more than " +
                                std::to_string(kMaxConfigFileSize) + " bytes)";
  // The limit itself is allowed: 16777216 bytes pass, 16777217 do not.
  if (static_cast<std::size_t>(info.st_size) > kMaxConfigFileSize) return Error(too_large);
  std::string contents;
  contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (contents.size() > kMaxConfigFileSize) return Error(too_large);
  }
  return contents;
}

Result<std::string> ReadConfigFile(const std::string& path) {
  Result<ConfigFile> file = ConfigFile::Open(path);
  if (!file.ok()) return file.error();
  return file.value().ReadAll();
}

}  // namespace qm::config
