#include "log/file_rotator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "error/os_error.h"
#include "log/path.h"

namespace qm::log {
namespace {

constexpr std::string_view kAlreadyClosed = "file already closed";

class MachineClock : public RotatorClock {
 public:
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point Wall() override { return std::chrono::system_clock::now(); }
};

std::int64_t Saturate(__int128 value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value > kMax) return kMax;
  if (value < kMin) return kMin;
  return static_cast<std::int64_t>(value);
}

std::int64_t WallNanoseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr std::string_view kNotRegular = "not a regular file";

// How often, at most, the path is compared with the open file.
constexpr auto kReplacedCheckInterval = std::chrono::seconds(1);

// The directory of the log path, made (mode 0755, parents included) only when it does not exist.
// A failure is ignored: it shows as the open error that follows.
void MakeLogDirectory(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) (void)MakeDirectories(dir, 0755);
}

// Why a file of this kind cannot be the log file, or the empty text when it can.
std::string_view RefusedKind(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return {};
  if (S_ISDIR(mode)) return "is a directory";
  return kNotRegular;
}

std::string Numbered(const std::string& base, int index) {
  return base + "." + std::to_string(index);
}

}  // namespace

std::shared_ptr<RotatorClock> SystemRotatorClock() { return std::make_shared<MachineClock>(); }

FileRotator::FileRotator(std::string path, std::int64_t max_size, Duration max_age,
                         std::shared_ptr<RotatorClock> clock)
    : basePath_(std::move(path)),
      maxSize_(max_size),
      maxAge_(max_age),
      clock_(clock != nullptr ? std::move(clock) : SystemRotatorClock()) {}

FileRotator::~FileRotator() {
  if (current_.has_value() && !current_->closed) ::close(current_->fd);
}

FileRotator::Instant FileRotator::now() {
  return Instant{WallNanoseconds(clock_->Wall()), clock_->Monotonic()};
}

qm::Error FileRotator::createCurrent() {
  current_.reset();
  // O_NONBLOCK: whatever appeared at the path meanwhile, the open itself must not wait (a FIFO);
  // adopt refuses it. O_TRUNC has no effect on anything but a regular file.
  const int fd = OpenRetrying(basePath_, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return PathError("open", basePath_, errno);
  return adopt(fd);
}

// Keeps fd as the current file when it is a regular file or a character device.
qm::Error FileRotator::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int errnum = errno;
    ::close(fd);
    return PathError("stat", basePath_, errnum);
  }
  if (std::string_view refused = RefusedKind(st.st_mode); !refused.empty()) {
    ::close(fd);
    return PathError("open", basePath_, refused);
  }
  // Writes block as usual once the file is known to be one that cannot stall an open.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  current_ = File{fd, false, S_ISREG(st.st_mode) != 0, st.st_dev, st.st_ino};
  lastCheck_ = clock_->Monotonic();
  return {};
}

qm::Error FileRotator::closeCurrent() {
  if (current_->closed) return PathError("close", basePath_, kAlreadyClosed);
  current_->closed = true;  // Linux releases the descriptor even when close reports an error.
  if (::close(current_->fd) != 0 && errno != EINTR) return PathError("close", basePath_, errno);
  return {};
}

void FileRotator::dropCurrent() {
  if (current_.has_value() && !current_->closed) ::close(current_->fd);
  current_.reset();
}

// A log file deleted or moved away (an operator's clean-up, another rotating tool) would take
// every later line with it; once a second at most, the path is checked for the same inode.
void FileRotator::dropIfReplaced() {
  if (!current_.has_value() || current_->closed) return;
  const auto now = clock_->Monotonic();
  if (now - lastCheck_ < kReplacedCheckInterval) return;
  lastCheck_ = now;
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno == ENOENT) dropCurrent();
    return;  // another failure (permission) says nothing about the file
  }
  if (st.st_dev != current_->device || st.st_ino != current_->inode) dropCurrent();
}

qm::Error FileRotator::setupCurrent() {
  if (current_.has_value()) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", basePath_, errno);
    MakeLogDirectory(basePath_);
    if (qm::Error err = createCurrent()) return err;
    size_ = 0;
    startTime_ = now();
    return {};
  }
  if (std::string_view refused = RefusedKind(st.st_mode); !refused.empty()) {
    return PathError("open", basePath_, refused);
  }
  const int fd = OpenRetrying(basePath_, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return PathError("open", basePath_, errno);
  if (qm::Error err = adopt(fd)) return err;
  if (!current_->regular) {
    size_ = 0;
    startTime_ = now();
    return {};
  }
  size_ = st.st_size;
  startTime_ = Instant{
      Saturate(static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec),
      std::nullopt};
  return {};
}

bool FileRotator::shouldRotate() {
  if (!current_->regular) return false;
  if (size_ > maxSize_) return true;
  std::int64_t elapsed;
  if (startTime_.monotonic.has_value()) {
    elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Monotonic() -
                                                                   *startTime_.monotonic)
                  .count();
  } else {
    elapsed = Saturate(static_cast<__int128>(WallNanoseconds(clock_->Wall())) - startTime_.wall_ns);
  }
  return elapsed > maxAge_;
}

qm::Error FileRotator::rotate() {
  if (qm::Error err = shiftFiles()) {
    // Whatever went wrong (the directory removed, a rename refused), the next write starts
    // afresh from the path instead of leaving the log dead until a restart.
    dropCurrent();
    return err;
  }
  if (qm::Error err = createCurrent()) return err;
  size_ = 0;
  startTime_ = now();
  return {};
}

// Closes the current file and moves it and its numbered predecessors one place up. Nothing but a
// regular file is moved or deleted: anything else at one of these names stops the rotation.
qm::Error FileRotator::shiftFiles() {
  if (current_.has_value()) {
    if (qm::Error err = closeCurrent()) return err;
  }
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string name = Numbered(basePath_, i);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (!S_ISREG(st.st_mode)) return PathError("remove", name, kNotRegular);
      if (::unlink(name.c_str()) != 0) return PathError("remove", name, errno);
      continue;
    }
    const std::string next = Numbered(basePath_, i + 1);
    if (!S_ISREG(st.st_mode)) return LinkError("rename", name, next, kNotRegular);
    if (::rename(name.c_str(), next.c_str()) != 0) return LinkError("rename", name, next, errno);
  }
  const std::string first = Numbered(basePath_, 1);
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return LinkError("rename", basePath_, first, kNotRegular);
  }
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return LinkError("rename", basePath_, first, errno);
  }
  return {};
}

WriteResult FileRotator::Write(std::string_view bytes) {
  dropIfReplaced();
  if (qm::Error err = setupCurrent()) return {0, err};
  if (shouldRotate()) {
    if (qm::Error err = rotate()) return {0, err};
  }
  if (current_->closed) return {0, PathError("write", basePath_, kAlreadyClosed)};
  if (bytes.empty()) return {0, {}};
  int errnum = 0;
  std::size_t written = WriteAll(current_->fd, bytes, errnum);
  if (errnum != 0) {
    // Cut a torn line off again so that the next line starts on a line of its own.
    // Files this rotator created are not in append mode, so the offset goes back as well.
    const off_t end = ::lseek(current_->fd, 0, SEEK_CUR);
    const off_t start = end - static_cast<off_t>(written);
    if (current_->regular && written > 0 && start >= 0 && ::ftruncate(current_->fd, start) == 0 &&
        ::lseek(current_->fd, start, SEEK_SET) == start) {
      written = 0;
    }
    return {written, PathError("write", basePath_, errnum)};
  }
  size_ += static_cast<std::int64_t>(written);
  return {written, {}};
}

qm::Error FileRotator::Close() {
  if (!current_.has_value()) return {};
  return closeCurrent();
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size,
                                            Duration max_age, std::shared_ptr<RotatorClock> clock) {
  MakeLogDirectory(path);
  return std::make_shared<FileRotator>(std::move(path), max_size, max_age, std::move(clock));
}

}  // namespace qm::log
