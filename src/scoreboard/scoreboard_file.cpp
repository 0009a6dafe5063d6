#include "scoreboard/scoreboard_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "error/os_error.h"

namespace qm::scoreboard {
namespace {

// Closes the descriptor, and with it the open-file-description lock, when the read ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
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
  return FileError(path, fmt::format("{}: {}", call, ErrnoMessage(err)));
}

// A read lock on the whole file, ftpwho's lock, as an open-file-description lock: it belongs to
// this descriptor alone, so reads on other threads of the process neither share nor drop it.
// Tried once: false while ProFTPD holds a write lock on part of the file.
Result<bool> TryLockForReading(int fd, const std::string& path) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) return SystemError(path, "read lock", err);
    return false;
  }
  return true;
}

// The same lock, tried again until the deadline.
qm::Error LockForReading(int fd, const std::string& path,
                         std::chrono::steady_clock::time_point deadline) {
  constexpr auto kRetryPause = std::chrono::microseconds(500);
  for (;;) {
    Result<bool> locked = TryLockForReading(fd, path);
    if (!locked.ok()) return locked.error();
    if (locked.value()) return {};
    if (std::chrono::steady_clock::now() + kRetryPause >= deadline) {
      return FileError(path, "write-locked by ProFTPD until past the scrape deadline");
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Up to `size` bytes at `offset` into `out`; fewer only when the file ended sooner.
Result<std::size_t> ReadAt(int fd, const std::string& path, char* out, std::size_t size,
                           off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(path, "read", errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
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

qm::Error CheckSize(std::size_t size, std::size_t max_bytes, const std::string& path) {
  if (size > max_bytes) {
    return FileError(path,
                     fmt::format("{} bytes, more than the {} bytes read at most", size, max_bytes));
  }
  if (size < sizeof(Header)) {
    return FileError(
        path, fmt::format("{} bytes, shorter than the {}-byte header", size, sizeof(Header)));
  }
  return {};
}

// The slots after the header, a piece at a time through one buffer: no copy of the whole file.
qm::Error ReadEntries(int fd, const std::string& path, std::size_t size,
                      const std::function<void(const Entry&)>& each) {
  constexpr std::size_t kPieceEntries = 64;
  static_assert(alignof(Entry) <= alignof(std::max_align_t));
  std::vector<Entry> piece(kPieceEntries);
  off_t offset = sizeof(Header);
  for (std::size_t left = size - sizeof(Header); left > 0;) {
    const std::size_t want = std::min(left, kPieceEntries * sizeof(Entry));
    Result<std::size_t> got = ReadAt(fd, path, reinterpret_cast<char*>(piece.data()), want, offset);
    if (!got.ok()) return got.error();
    if (got.value() != want) return FileError(path, "shorter than when its size was taken");
    for (std::size_t i = 0; i < want / sizeof(Entry); ++i) {
      if (piece[i].pid != 0) each(piece[i]);  // pid 0: a free slot
    }
    offset += static_cast<off_t>(want);
    left -= want;
  }
  return {};
}

// Opens the file for reading, refusing anything but a regular file; `st` is its status then.
qm::Error OpenRegularFile(const std::string& path, FileDescriptor& fd, struct stat& st) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return SystemError(path, "open", errno);
  if (::fstat(fd.get(), &st) != 0) return SystemError(path, "stat", errno);
  if (!S_ISREG(st.st_mode)) return FileError(path, "not a regular file");
  return {};
}

// The header and the slots in use of the file open on fd, once its read lock is held.
Result<Header> ReadLocked(int fd, const std::string& path,
                          const std::function<void(const Entry&)>& each, std::size_t max_bytes) {
  // The size under the lock: ProFTPD adds slots only under a write lock.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError(path, "stat", errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (qm::Error err = CheckSize(size, max_bytes, path)) return err;
  Header header{};
  Result<std::size_t> got = ReadAt(fd, path, reinterpret_cast<char*>(&header), sizeof(Header), 0);
  if (!got.ok()) return got.error();
  if (got.value() != sizeof(Header)) return FileError(path, "shorter than when its size was taken");
  if (qm::Error err = CheckHeader(header, path)) return err;
  if ((size - sizeof(Header)) % sizeof(Entry) != 0) {
    return FileError(path, fmt::format("{} bytes after the header are not whole {}-byte entries",
                                       size - sizeof(Header), sizeof(Entry)));
  }
  if (qm::Error err = ReadEntries(fd, path, size, each)) return err;
  return header;
}

}  // namespace

Result<Header> ReadScoreboard(const std::string& path,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<void(const Entry&)>& each,
                              std::size_t max_bytes) {
  FileDescriptor fd(-1);
  struct stat st {};
  if (qm::Error err = OpenRegularFile(path, fd, st)) return err;
  if (qm::Error err = LockForReading(fd.get(), path, deadline)) return err;
  return ReadLocked(fd.get(), path, each, max_bytes);
}

Result<std::optional<Header>> TryReadScoreboard(const std::string& path,
                                                const std::function<void(const Entry&)>& each,
                                                std::size_t quick_bytes, std::size_t max_bytes) {
  FileDescriptor fd(-1);
  struct stat st {};
  if (qm::Error err = OpenRegularFile(path, fd, st)) return err;
  // The size before the lock is enough to judge the cost; what is read is bounded under the lock.
  if (static_cast<std::size_t>(st.st_size) > quick_bytes) return std::optional<Header>();
  Result<bool> locked = TryLockForReading(fd.get(), path);
  if (!locked.ok()) return locked.error();
  if (!locked.value()) return std::optional<Header>();
  Result<Header> header = ReadLocked(fd.get(), path, each, max_bytes);
  if (!header.ok()) return header.error();
  return std::optional<Header>(header.value());
}

Result<Scoreboard> ReadScoreboard(const std::string& path,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::size_t max_bytes) {
  Scoreboard board;
  Result<Header> header = ReadScoreboard(
      path, deadline, [&board](const Entry& entry) { board.entries.push_back(entry); }, max_bytes);
  if (!header.ok()) return header.error();
  board.header = header.value();
  return board;
}

}  // namespace qm::scoreboard
