#include "transfers/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qm::transfers {
namespace {

// Enough bytes to tell a rewritten file from the one read: a transfer log line carries the time.
// The last bytes read alone miss a copy-truncated file that regrew past the read position with
// lines of the same length and ending (the time is at a line's start); its first bytes, the first
// line's time included, tell it.
constexpr std::size_t kTailBytes = 64;
constexpr std::size_t kHeadBytes = 256;

std::string SystemError(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

FileState StateOf(int error) {
  return error == ENOENT || error == ENOTDIR ? FileState::kMissing : FileState::kUnreadable;
}

}  // namespace

LogFollower::LogFollower(std::string path, FollowLimits limits)
    : path_(std::move(path)), limits_(limits) {}

LogFollower::~LogFollower() { close(); }

void LogFollower::Start() {
  struct NoSink : LineSink {
    void Line(std::string_view) override {}
    void Broken(std::string_view, std::string_view) override {}
    void Restarted(std::string_view) override {}
  } none;
  (void)reopen(none);
}

PollResult LogFollower::Poll(LineSink& sink, std::chrono::steady_clock::time_point deadline) {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  PollResult result;
  if (fd_ < 0) (void)reopen(sink);
  // At most two files per poll: the one open and, after draining it, the one the path names now.
  for (int file = 0; file < 2 && fd_ >= 0; ++file) {
    if (rewritten()) {
      partial_.clear();
      skipping_ = false;
      head_.clear();
      tail_.clear();
      offset_ = 0;
      sink.Restarted("the file shrank or was rewritten");
    }
    bool more = true;
    while (bytes < limits_.maxBytes && lines < limits_.maxLines &&
           std::chrono::steady_clock::now() < deadline) {
      const std::uint64_t before = offset_;
      if (!readChunk(sink, limits_.maxBytes - bytes, lines)) {
        more = false;
        break;
      }
      bytes += offset_ - before;
    }
    if (more) {
      result.more = true;
      break;
    }
    if (!reopen(sink)) break;
  }
  result.state = state_;
  result.problem = problem_;
  return result;
}

bool LogFollower::reopen(LineSink& sink) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const int error = errno;
    state_ = StateOf(error);
    problem_ = SystemError("stat", error);
    // A file created later is a new one, to be read whole.
    if (state_ == FileState::kMissing) openAtEnd_ = false;
    return false;  // an open file is kept: its writer may still append to it
  }
  if (!S_ISREG(st.st_mode)) {
    state_ = FileState::kNotRegular;
    problem_ = "not a regular file";
    openAtEnd_ = false;  // a regular file that takes its place later is a new one
    return false;
  }
  if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    state_ = FileState::kReadable;
    problem_.clear();
    return false;
  }
  if (fd_ >= 0) {
    if (!partial_.empty()) sink.Broken(partial_, "cut off by rotation before its newline");
    close();
  }
  const bool atEnd = openAtEnd_;
  if (!open(atEnd)) return false;
  if (!atEnd) sink.Restarted("a new file has the name");
  return true;
}

bool LogFollower::open(bool at_end) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    state_ = StateOf(error);
    problem_ = SystemError("open", error);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    state_ = FileState::kNotRegular;
    problem_ = "not a regular file";
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  partial_.clear();
  head_.clear();
  tail_.clear();
  skipping_ = false;
  openAtEnd_ = false;
  state_ = FileState::kReadable;
  problem_.clear();
  if (at_end && st.st_size > 0) {
    offset_ = static_cast<std::uint64_t>(st.st_size);
    head_ = readAt(0, std::min<std::uint64_t>(kHeadBytes, offset_));
    const std::size_t tail = std::min<std::uint64_t>(kTailBytes, offset_);
    tail_ = readAt(offset_ - tail, tail);
    // Started in the middle of a line: its rest is not a line of its own.
    skipping_ = !tail_.empty() && tail_.back() != '\n';
  }
  return true;
}

std::string LogFollower::readAt(std::uint64_t offset, std::size_t size) const {
  std::string bytes(size, '\0');
  const ssize_t n = ::pread(fd_, bytes.data(), size, static_cast<off_t>(offset));
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

void LogFollower::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFollower::rewritten() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) < offset_) return true;
  return readAt(0, head_.size()) != head_ || readAt(offset_ - tail_.size(), tail_.size()) != tail_;
}

bool LogFollower::readChunk(LineSink& sink, std::size_t max_bytes, std::size_t& lines) {
  buffer_.resize(std::min(limits_.chunkBytes, max_bytes));
  const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
  if (n < 0) {
    state_ = FileState::kUnreadable;
    problem_ = SystemError("read", errno);
    return false;
  }
  if (n == 0) return false;
  const std::string_view data(buffer_.data(), static_cast<std::size_t>(n));
  // The bytes past the line limit are read again by the next poll.
  const std::string_view used = data.substr(0, consume(data, sink, lines));
  remember(used);
  offset_ += used.size();
  return true;
}

std::size_t LogFollower::consume(std::string_view data, LineSink& sink, std::size_t& lines) {
  auto take = [&](std::string_view line) {
    if (line.size() >= limits_.maxLineBytes) {
      sink.Broken(line.substr(0, limits_.maxLineBytes), "no newline within the line limit");
    } else {
      sink.Line(line);
    }
  };
  std::size_t start = 0;
  while (start < data.size()) {
    if (lines >= limits_.maxLines) return start;
    const void* found = std::memchr(data.data() + start, '\n', data.size() - start);
    if (found == nullptr) break;
    const std::size_t end = static_cast<const char*>(found) - data.data();
    const std::string_view piece = data.substr(start, end - start);
    if (skipping_) {
      skipping_ = false;
    } else if (!partial_.empty()) {
      partial_.append(piece.substr(0, limits_.maxLineBytes));
      take(partial_);
      partial_.clear();
    } else {
      take(piece);
    }
    ++lines;
    start = end + 1;
  }
  if (skipping_) return data.size();
  const std::string_view rest = data.substr(start);
  if (partial_.size() + rest.size() >= limits_.maxLineBytes) {
    partial_.append(rest.substr(0, limits_.maxLineBytes - partial_.size()));
    sink.Broken(partial_, "no newline within the line limit");
    partial_.clear();
    skipping_ = true;
    ++lines;
  } else {
    partial_.append(rest);
  }
  return data.size();
}

void LogFollower::remember(std::string_view data) {
  if (offset_ < kHeadBytes && head_.size() == offset_) {
    head_.append(data.substr(0, kHeadBytes - offset_));
  }
  if (data.size() >= kTailBytes) {
    tail_.assign(data.substr(data.size() - kTailBytes));
    return;
  }
  tail_.append(data);
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

}  // namespace qm::transfers
