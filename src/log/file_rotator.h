// FileRotator: the rotating log file behind the leveled log's file form.
//
// Appends every line to one file, opened lazily at the first write (appending to an existing
// file, creating a missing one). Before a write it rotates when the size counted so far is
// greater than maxSize or the file is older than maxAge: the current file becomes "<path>.1",
// earlier ones move up to ".4" (the oldest is deleted, gaps move along, ".5" and beyond are never
// touched) and a fresh file is started. Every open is close-on-exec and never blocks.
//
// Only regular files are ever renamed, removed or truncated. A character device at the path (an
// operator's /dev/null) is written to and never rotated; anything else that is not a regular file
// (a FIFO, a socket, a directory) is refused at every write. Symbolic links are followed.
//
// The rotator heals itself: a rotation that fails drops the current file, so the next write opens
// the path afresh (making the directory again when it has gone). A file deleted or moved away
// under the running process is noticed by comparing the inode at the path with the open one, at
// most once a second, and then reopened. Errors name the operation and the path:
// "open /var/log/x.log: permission denied".
//
// Thread-safety: none; the leveled log calls it under its lock, one write at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/writer.h"
#include "gocompat/duration.h"
#include "error/error.h"

namespace qm::log {

// Number of files kept, the current one included.
inline constexpr int kKeepFiles = 5;

// The two clocks of the age test: monotonic for files this rotator started, wall-clock time for
// modification times of files it found.
class RotatorClock {
 public:
  virtual ~RotatorClock() = default;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  virtual std::chrono::system_clock::time_point Wall() = 0;
};

// The machine's clocks.
std::shared_ptr<RotatorClock> SystemRotatorClock();

class FileRotator : public Writer {
 public:
  FileRotator(std::string path, std::int64_t max_size, Duration max_age,
              std::shared_ptr<RotatorClock> clock);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens or rotates as needed, then writes all the bytes in one go. On a failed or short
  // write the partial tail is cut off again, so only this line is lost and the file holds
  // whole lines.
  WriteResult Write(std::string_view bytes) override;

  // Closes the current file, which stays held (a later write reports it as already closed).
  qm::Error Close();

  // Bytes counted for the current file.
  std::int64_t size() const { return size_; }

 private:
  // An open file descriptor that remembers being closed, what it is and which inode it is.
  struct File {
    int fd = -1;
    bool closed = false;
    bool regular = true;  // false: a character device, written to but never rotated
    dev_t device = 0;
    ino_t inode = 0;
  };
  // A start time: the wall-clock reading, plus a monotonic one when this rotator took it.
  struct Instant {
    std::int64_t wall_ns = 0;
    std::optional<std::chrono::steady_clock::time_point> monotonic;
  };

  qm::Error setupCurrent();
  bool shouldRotate();
  qm::Error rotate();
  qm::Error shiftFiles();
  qm::Error createCurrent();
  qm::Error adopt(int fd);
  qm::Error closeCurrent();
  void dropCurrent();
  void dropIfReplaced();
  Instant now();

  const std::string basePath_;
  const std::int64_t maxSize_;
  const Duration maxAge_;
  std::optional<File> current_;
  std::int64_t size_ = 0;
  Instant startTime_;
  std::chrono::steady_clock::time_point lastCheck_;
  const int keepFiles_ = kKeepFiles;
  std::shared_ptr<RotatorClock> clock_;
};

// Makes the directory of path (mode 0755, parents included) when it does not exist, ignoring
// failure, and returns a rotator that has opened nothing yet. A null clock means the machine's.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size,
                                            Duration max_age,
                                            std::shared_ptr<RotatorClock> clock = nullptr);

}  // namespace qm::log
