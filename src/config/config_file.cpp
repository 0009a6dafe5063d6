#include "config/config_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "error/os_error.h"

namespace qm::config {

ConfigFile::~ConfigFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ConfigFile> ConfigFile::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  return ConfigFile(fd, path);
}

namespace {

// The contents of pipes and devices already read (see the header), by device and inode: the same
// pipe may be named by several paths (/dev/fd/63, /proc/self/fd/63), and a path by several pipes.
using StreamId = std::pair<dev_t, ino_t>;
std::map<StreamId, std::string>& keptStreams() {
  static std::map<StreamId, std::string> kept;
  return kept;
}

}  // namespace

Result<std::string> ConfigFile::ReadAll() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return PathError("read", path_, errno);
  if (S_ISDIR(info.st_mode)) return PathError("read", path_, EISDIR);
  if (S_ISREG(info.st_mode)) return readStream(static_cast<std::size_t>(info.st_size));
  if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) {
    return Error("read " + path_ + ": not a regular file");
  }
  auto& kept = keptStreams();
  const StreamId id{info.st_dev, info.st_ino};
  if (auto it = kept.find(id); it != kept.end()) return it->second;
  Result<std::string> contents = readStream(0);
  if (contents.ok()) kept.emplace(id, contents.value());
  return contents;
}

Result<std::string> ConfigFile::readStream(std::size_t expected_size) {
  const std::string too_large = "read " + path_ + ": file too large (more than " +
                                std::to_string(kMaxConfigFileSize) + " bytes)";
  if (expected_size > kMaxConfigFileSize) return Error(too_large);
  std::string contents;
  contents.reserve(expected_size);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A pipe whose writer has not written yet (the descriptor is non-blocking).
        pollfd wait{fd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kConfigPipeWaitMillis);
        if (ready < 0 && errno != EINTR) return PathError("read", path_, errno);
        if (ready == 0) {
          return Error("read " + path_ + ": no data within " +
                       std::to_string(kConfigPipeWaitMillis / 1000) + "s");
        }
        continue;
      }
      return PathError("read", path_, errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured; a device may never end.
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
