#include "logfile/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "error/os_error.h"
#include "log/path.h"
#include "state/fingerprint.h"

namespace qm::logfile {
namespace {

// Enough bytes to tell a rewritten file from the one read: a transfer log line carries the time.
// The last bytes read alone miss a copy-truncated file that regrew past the read position with
// lines of the same length and ending (the time is at a line's start); its first bytes, the first
// line's time included, tell it.
constexpr std::size_t kTailBytes = state::kMarkTailBytes;
constexpr std::size_t kHeadBytes = state::kMarkHeadBytes;
// Of the bytes a copy holds past the read position, this many are compared with the file's.
constexpr std::size_t kCompareBytes = 64u << 10;

std::string SystemError(std::string_view call, int error) {
  return std::string(call) + ": " + ErrnoMessage(error);
}

FileState StateOf(int error) {
  return error == ENOENT || error == ENOTDIR ? FileState::kMissing : FileState::kUnreadable;
}

// Up to size bytes of fd from offset; fewer at its end or on an error.
std::string ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Keeps the fingerprints of the bytes just taken at offset, before the offset moves past them.
void Remember(std::string& head, std::string& tail, std::uint64_t offset, std::string_view data) {
  if (offset < kHeadBytes && head.size() == offset) {
    head.append(data.substr(0, kHeadBytes - offset));
  }
  if (data.size() >= kTailBytes) {
    tail.assign(data.substr(data.size() - kTailBytes));
    return;
  }
  tail.append(data);
  if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
}

}  // namespace

LogFollower::File::File(File&& other) noexcept { *this = std::move(other); }

LogFollower::File& LogFollower::File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  if (fd >= 0) ::close(fd);
  fd = std::exchange(other.fd, -1);
  dev = other.dev;
  ino = other.ino;
  offset = other.offset;
  partial = std::move(other.partial);
  skipping = other.skipping;
  head = std::move(other.head);
  tail = std::move(other.tail);
  grew = other.grew;
  copy = other.copy;
  return *this;
}

LogFollower::File::~File() {
  if (fd >= 0) ::close(fd);
}

LogFollower::LogFollower(std::string path, FollowLimits limits, Clock clock)
    : path_(std::move(path)), limits_(limits), clock_(std::move(clock)) {}

void LogFollower::Start() {
  struct NoSink : LineSink {
    void Line(std::string_view) override {}
    void Broken(std::string_view, std::string_view) override {}
    void Restarted(std::string_view) override {}
  } none;
  (void)reopen(none);
  // A copy made before the start holds nothing that was to be read.
  (void)directoryChanged();
}

std::optional<std::vector<std::string>> LogFollower::Resume(const state::LogMark& mark) {
  std::vector<std::string> lost;
  const std::vector<FileBeside> beside = FilesBeside(path_);
  if (std::any_of(mark.files.begin(), mark.files.end(),
                  [&](const state::FileMark& file) { return pointsPastTheEnd(file, beside); })) {
    return std::nullopt;
  }
  struct stat at {};
  const bool named = ::stat(path_.c_str(), &at) == 0;
  for (std::size_t i = 0; i < mark.files.size(); ++i) {
    const bool wasCurrent = i == 0 && mark.hasCurrent;
    std::optional<File> file = find(mark.files[i], beside);
    if (!file) {
      lost.push_back(wasCurrent
                         ? "the file it was reading was not found again as it was (rewritten, "
                           "or rotated and then deleted or compressed)"
                         : "an old file it still read after a rotation was not found again "
                           "(deleted or compressed)");
      continue;
    }
    if (wasCurrent && named && file->dev == at.st_dev && file->ino == at.st_ino) {
      current_ = std::move(*file);
      continue;
    }
    old_.push_back(std::move(*file));
  }
  // What the path names now, when it is not the file read before, was written since: read whole.
  openAtEnd_ = mark.openAtEnd && !mark.hasCurrent;
  if (current_.fd >= 0) {
    state_ = FileState::kReadable;
    problem_.clear();
  }
  return lost;
}

bool LogFollower::pointsPastTheEnd(const state::FileMark& mark,
                                   const std::vector<FileBeside>& beside) {
  for (const FileBeside& f : beside) {
    if (f.dev != mark.dev || f.ino != mark.ino || f.size >= mark.offset) continue;
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const std::string head = ReadAt(fd, 0, mark.headBytes);
    ::close(fd);
    // A truncated file begins anew; one that still begins as it did cannot be shorter than what
    // was read of it.
    return mark.headBytes > 0 && head.size() == mark.headBytes &&
           state::Fingerprint(head) == mark.headHash;
  }
  return false;
}

std::optional<LogFollower::File> LogFollower::find(const state::FileMark& mark,
                                                   const std::vector<FileBeside>& beside) {
  // Its own identity first: a hash can only say a file begins alike.
  std::vector<const FileBeside*> order;
  for (const FileBeside& f : beside) {
    if (f.dev == mark.dev && f.ino == mark.ino) {
      order.insert(order.begin(), &f);
    } else if (mark.headBytes > 0 && f.size >= mark.offset) {
      // A file of which nothing was read has no bytes to be known by: only its identity.
      order.push_back(&f);
    }
  }
  for (const FileBeside* candidate : order) {
    if (held(*candidate) || candidate->size < mark.offset) continue;
    std::optional<File> file = openBeside(*candidate);
    if (!file) continue;
    file->head = ReadAt(file->fd, 0, mark.headBytes);
    file->tail = ReadAt(file->fd, mark.offset - mark.tailBytes, mark.tailBytes);
    if (file->head.size() != mark.headBytes || file->tail.size() != mark.tailBytes ||
        state::Fingerprint(file->head) != mark.headHash ||
        state::Fingerprint(file->tail) != mark.tailHash) {
      continue;
    }
    // Found by its bytes under another identity: a copy, which no writer appends to.
    file->copy = file->dev != mark.dev || file->ino != mark.ino;
    if (file->copy) rememberCopy(*file);
    file->offset = mark.offset;
    file->skipping = mark.skipping;
    return file;
  }
  return std::nullopt;
}

bool LogFollower::held(const FileBeside& candidate) const {
  const auto same = [&](const File& file) {
    return file.dev == candidate.dev && file.ino == candidate.ino;
  };
  return same(current_) || std::any_of(old_.begin(), old_.end(), same);
}

std::optional<LogFollower::File> LogFollower::openBeside(const FileBeside& candidate) const {
  File file;
  file.fd = ::open(candidate.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // Listed and opened by name: another file may have taken the name in between.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || st.st_dev != candidate.dev ||
      st.st_ino != candidate.ino) {
    return std::nullopt;
  }
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.grew = clock_();
  return file;
}

state::LogMark LogFollower::Mark() const {
  state::LogMark mark;
  mark.openAtEnd = openAtEnd_;
  mark.hasCurrent = current_.fd >= 0;
  if (mark.hasCurrent) mark.files.push_back(markOf(current_));
  for (const File& file : old_) mark.files.push_back(markOf(file));
  return mark;
}

state::FileMark LogFollower::markOf(const File& file) const {
  // The start of a line not complete yet, so that a restart reads it whole.
  const std::uint64_t offset = file.offset - file.partial.size();
  std::string tail = file.tail;
  if (!file.partial.empty()) {
    const std::size_t size = std::min<std::uint64_t>(kTailBytes, offset);
    tail = ReadAt(file.fd, offset - size, size);
  }
  return state::FileMark{.dev = file.dev,
                         .ino = file.ino,
                         .offset = offset,
                         .skipping = file.skipping,
                         .headBytes = static_cast<std::uint32_t>(file.head.size()),
                         .headHash = state::Fingerprint(file.head),
                         .tailBytes = static_cast<std::uint32_t>(tail.size()),
                         .tailHash = state::Fingerprint(tail)};
}

PollResult LogFollower::Poll(LineSink& sink, std::chrono::steady_clock::time_point deadline) {
  Budget budget{.deadline = deadline};
  PollResult result;
  result.more = !readOldFiles(sink, budget);
  if (!result.more && current_.fd < 0) (void)reopen(sink);
  // At most two files per poll: the one open and, after draining it, the one the path names now.
  for (int file = 0; file < 2 && !result.more && current_.fd >= 0; ++file) {
    const bool changed = rewritten(current_);
    if ((changed || directoryChanged()) && !restartCurrent(sink, budget, changed)) {
      result.more = true;
      break;
    }
    if (!drain(current_, sink, budget)) {
      result.more = true;
      break;
    }
    if (!reopen(sink)) break;
  }
  result.state = state_;
  result.problem = problem_;
  result.unreadBytes = unread();
  return result;
}

bool LogFollower::readOldFiles(LineSink& sink, Budget& budget) {
  const auto now = clock_();
  for (auto it = old_.begin(); it != old_.end();) {
    const std::uint64_t before = it->offset;
    if (!drain(*it, sink, budget)) return false;
    if (it->copy) {
      letGo(*it, sink);
      it = old_.erase(it);
      continue;
    }
    if (it->offset != before) {
      it->grew = now;
    } else if (now - it->grew >= limits_.quietPeriod) {
      letGo(*it, sink);
      it = old_.erase(it);
      continue;
    }
    ++it;
  }
  return true;
}

void LogFollower::letGo(File& file, LineSink& sink) const {
  if (!file.partial.empty()) sink.Broken(file.partial, "cut off by rotation before its newline");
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
  if (current_.fd >= 0 && st.st_dev == current_.dev && st.st_ino == current_.ino) {
    state_ = FileState::kReadable;
    problem_.clear();
    return false;
  }
  // A file renamed back to the path is read on where it was left, not again.
  const auto held = std::find_if(old_.begin(), old_.end(), [&](const File& file) {
    return file.dev == st.st_dev && file.ino == st.st_ino;
  });
  File back;
  if (held != old_.end()) {
    back = std::move(*held);
    old_.erase(held);
  }
  if (current_.fd >= 0) {
    current_.grew = clock_();
    old_.push_back(std::move(current_));
    current_ = File();
    if (old_.size() > limits_.maxOldFiles) {
      const auto quietest = std::min_element(
          old_.begin(), old_.end(), [](const File& a, const File& b) { return a.grew < b.grew; });
      letGo(*quietest, sink);
      old_.erase(quietest);
    }
  }
  if (back.fd >= 0) {
    current_ = std::move(back);
    state_ = FileState::kReadable;
    problem_.clear();
    return true;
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
  current_ = File();
  current_.fd = fd;
  current_.dev = st.st_dev;
  current_.ino = st.st_ino;
  openAtEnd_ = false;
  state_ = FileState::kReadable;
  problem_.clear();
  if (at_end && st.st_size > 0) {
    current_.offset = static_cast<std::uint64_t>(st.st_size);
    current_.head = ReadAt(fd, 0, std::min<std::uint64_t>(kHeadBytes, current_.offset));
    const std::size_t tail = std::min<std::uint64_t>(kTailBytes, current_.offset);
    current_.tail = ReadAt(fd, current_.offset - tail, tail);
    // Started in the middle of a line: its rest is not a line of its own.
    current_.skipping = !current_.tail.empty() && current_.tail.back() != '\n';
  }
  return true;
}

bool LogFollower::rewritten(const File& file) { return !holds(file.fd, file); }

bool LogFollower::holds(int fd, const File& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < file.offset) return false;
  return ReadAt(fd, 0, file.head.size()) == file.head &&
         ReadAt(fd, file.offset - file.tail.size(), file.tail.size()) == file.tail;
}

bool LogFollower::restartCurrent(LineSink& sink, Budget& budget, bool rewritten) {
  std::optional<File> copy = findCopy();
  // A copy of the file as it still is (logrotate's copy without truncate) tells nothing.
  if (copy && !rewritten && !copyIsAhead(*copy)) copy.reset();
  if (!copy && !rewritten) return true;
  File& cut = current_;
  if (copy) {
    copy->offset = cut.offset;
    copy->partial = std::move(cut.partial);
    copy->skipping = cut.skipping;
    copy->head = cut.head;
    copy->tail = cut.tail;
    copy->copy = true;
    rememberCopy(*copy);
  }
  cut.partial.clear();
  cut.skipping = false;
  cut.head.clear();
  cut.tail.clear();
  cut.offset = 0;
  if (!copy) {
    sink.Restarted("the file shrank or was rewritten");
    return true;
  }
  sink.Restarted(
      "the file shrank or was rewritten; the copy beside it is read on from the old position "
      "first");
  old_.push_back(std::move(*copy));
  if (!drain(old_.back(), sink, budget)) return false;
  letGo(old_.back(), sink);
  old_.pop_back();
  return true;
}

std::optional<LogFollower::File> LogFollower::findCopy() {
  // Nothing read yet: no bytes to know a copy by.
  if (current_.offset == 0) return std::nullopt;
  // The file the path names is new after a rename, or the truncated one: never the copy.
  struct stat named {};
  const bool hasNamed = ::stat(path_.c_str(), &named) == 0;
  for (const FileBeside& candidate : FilesBeside(path_)) {
    if (hasNamed && candidate.dev == named.st_dev && candidate.ino == named.st_ino) continue;
    const CopySeen seen{candidate.dev, candidate.ino, candidate.modified};
    if (held(candidate) ||
        std::find(copiesTaken_.begin(), copiesTaken_.end(), seen) != copiesTaken_.end() ||
        candidate.size < current_.offset) {
      continue;
    }
    std::optional<File> copy = openBeside(candidate);
    if (copy && holds(copy->fd, current_)) return copy;
  }
  return std::nullopt;
}

void LogFollower::rememberCopy(const File& copy) {
  struct stat st {};
  if (::fstat(copy.fd, &st) != 0) return;
  copiesTaken_.push_back({copy.dev, copy.ino, st.st_mtim});
  if (copiesTaken_.size() > 2 * limits_.maxOldFiles) copiesTaken_.erase(copiesTaken_.begin());
}

bool LogFollower::copyIsAhead(const File& copy) const {
  struct stat copied {};
  struct stat now {};
  if (::fstat(copy.fd, &copied) != 0 || ::fstat(current_.fd, &now) != 0) return false;
  const auto copySize = static_cast<std::uint64_t>(copied.st_size);
  if (copySize <= current_.offset) return false;
  // A file that only grew is at least as long as any copy taken of it.
  if (static_cast<std::uint64_t>(now.st_size) < copySize) return true;
  const std::size_t compared = std::min<std::uint64_t>(copySize - current_.offset, kCompareBytes);
  return ReadAt(copy.fd, current_.offset, compared) !=
         ReadAt(current_.fd, current_.offset, compared);
}

bool LogFollower::directoryChanged() {
  struct stat st {};
  if (::stat(log::DirName(path_).c_str(), &st) != 0) return false;
  const bool changed =
      st.st_mtim.tv_sec != directoryTime_.tv_sec || st.st_mtim.tv_nsec != directoryTime_.tv_nsec;
  directoryTime_ = st.st_mtim;
  return changed;
}

bool LogFollower::spent(const Budget& budget) const {
  return budget.bytes >= limits_.maxBytes || budget.lines >= limits_.maxLines ||
         clock_() >= budget.deadline;
}

bool LogFollower::drain(File& file, LineSink& sink, Budget& budget) {
  while (!spent(budget)) {
    if (!readChunk(file, sink, budget)) return true;
  }
  return false;
}

bool LogFollower::readChunk(File& file, LineSink& sink, Budget& budget) {
  buffer_.resize(std::min(limits_.chunkBytes, limits_.maxBytes - budget.bytes));
  const ssize_t n =
      ::pread(file.fd, buffer_.data(), buffer_.size(), static_cast<off_t>(file.offset));
  if (n < 0) {
    // Only the file the path names tells whether the path can be read.
    if (&file == &current_) {
      state_ = FileState::kUnreadable;
      problem_ = SystemError("read", errno);
    }
    return false;
  }
  if (n == 0) return false;
  const std::string_view data(buffer_.data(), static_cast<std::size_t>(n));
  // The bytes past the line limit are read again by the next poll.
  const std::string_view used = data.substr(0, consume(file, data, sink, budget));
  Remember(file.head, file.tail, file.offset, used);
  file.offset += used.size();
  budget.bytes += used.size();
  return true;
}

std::size_t LogFollower::consume(File& file, std::string_view data, LineSink& sink,
                                 Budget& budget) const {
  auto take = [&](std::string_view line) {
    if (line.size() >= limits_.maxLineBytes) {
      sink.Broken(line.substr(0, limits_.maxLineBytes), "no newline within the line limit");
    } else {
      sink.Line(line);
    }
  };
  std::size_t start = 0;
  while (start < data.size()) {
    if (budget.lines >= limits_.maxLines) return start;
    const void* found = std::memchr(data.data() + start, '\n', data.size() - start);
    if (found == nullptr) break;
    const std::size_t end = static_cast<const char*>(found) - data.data();
    const std::string_view piece = data.substr(start, end - start);
    if (file.skipping) {
      file.skipping = false;
    } else if (!file.partial.empty()) {
      file.partial.append(piece.substr(0, limits_.maxLineBytes));
      take(file.partial);
      file.partial.clear();
    } else {
      take(piece);
    }
    ++budget.lines;
    start = end + 1;
  }
  if (file.skipping) return data.size();
  const std::string_view rest = data.substr(start);
  if (file.partial.size() + rest.size() >= limits_.maxLineBytes) {
    file.partial.append(rest.substr(0, limits_.maxLineBytes - file.partial.size()));
    sink.Broken(file.partial, "no newline within the line limit");
    file.partial.clear();
    file.skipping = true;
    ++budget.lines;
  } else {
    file.partial.append(rest);
  }
  return data.size();
}

std::uint64_t LogFollower::unread() const {
  std::uint64_t bytes = 0;
  auto add = [&](const File& file) {
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > file.offset) bytes += size - file.offset;
  };
  add(current_);
  for (const File& file : old_) add(file);
  return bytes;
}

}  // namespace qm::logfile
