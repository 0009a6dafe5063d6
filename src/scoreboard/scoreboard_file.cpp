#include "scoreboard/scoreboard_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qm::scoreboard {
namespace {

// Closes the descriptor, and with it the open-file-description lock, when the read ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

qm::Error FileError(const std::string& path, std::string_view what) {
  return qm::Error(fmt::format("scoreboard {}: {}", path, what));
}

qm::Error SystemError(const std::string& path, std::string_view call, int err) {
  return FileError(path, fmt::format("{}: {}", call, std::strerror(err)));
}

// A read lock on the whole file, ftpwho's lock, as an open-file-description lock: it belongs to
// this descriptor alone, so reads on other threads of the process neither share nor drop it.
qm::Error LockForReading(int fd, const std::string& path,
                         std::chrono::steady_clock::time_point deadline) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  constexpr auto kRetryPause = std::chrono::microseconds(500);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) return SystemError(path, "read lock", err);
    if (std::chrono::steady_clock::now() + kRetryPause >= deadline) {
      return FileError(path, "write-locked by ProFTPD until past the scrape deadline");
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return {};
}

// Exactly `size` bytes from the start of the file; fewer only when the file ended sooner.
Result<std::string> ReadBytes(int fd, const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(path, "read", errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

qm::Error CheckHeader(const Header& header, const std::string& path) {
  if (header.magic != kMagic) {
    return FileError(
        path, fmt::format("magic number {:#x} is not ProFTPD's {:#x}", header.magic, kMagic));
  }
  if (header.version != kVersion) {
    return FileError(
        path, fmt::format("scoreboard version {:#010x} is {} than version {:#010x}, "
                          "the one this exporter reads",
                          header.version, header.version < kVersion ? "older" : "newer", kVersion));
  }
  return {};
}

Result<Scoreboard> Parse(std::string_view bytes, const std::string& path) {
  if (bytes.size() < sizeof(Header)) {
    return FileError(path, fmt::format("{} bytes, shorter than the {}-byte header", bytes.size(),
                                       sizeof(Header)));
  }
  Scoreboard board;
  std::memcpy(&board.header, bytes.data(), sizeof(Header));
  if (qm::Error err = CheckHeader(board.header, path)) return err;
  bytes.remove_prefix(sizeof(Header));
  if (bytes.size() % sizeof(Entry) != 0) {
    return FileError(path, fmt::format("{} bytes after the header are not whole {}-byte entries",
                                       bytes.size(), sizeof(Entry)));
  }
  for (; !bytes.empty(); bytes.remove_prefix(sizeof(Entry))) {
    pid_t pid = 0;
    std::memcpy(&pid, bytes.data() + offsetof(Entry, pid), sizeof(pid));
    if (pid == 0) continue;  // a free slot
    Entry& entry = board.entries.emplace_back();
    std::memcpy(&entry, bytes.data(), sizeof(Entry));
  }
  return board;
}

}  // namespace

Result<Scoreboard> ReadScoreboard(const std::string& path,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::size_t max_bytes) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return SystemError(path, "open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError(path, "stat", errno);
  if (!S_ISREG(st.st_mode)) return FileError(path, "not a regular file");
  if (qm::Error err = LockForReading(fd.get(), path, deadline)) return err;
  // The size under the lock: ProFTPD adds slots only under a write lock.
  if (::fstat(fd.get(), &st) != 0) return SystemError(path, "stat", errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > max_bytes) {
    return FileError(path,
                     fmt::format("{} bytes, more than the {} bytes read at most", size, max_bytes));
  }
  Result<std::string> bytes = ReadBytes(fd.get(), path, size);
  if (!bytes.ok()) return bytes.error();
  return Parse(bytes.value(), path);
}

}  // namespace qm::scoreboard
