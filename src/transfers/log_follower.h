// Follows a growing log file the way `tail -F` does, handing over complete lines only, and keeps
// following it across rotation: when the path names a new file (rename and create), the open file
// is drained to its end first and the new one is read from its beginning; when the file shrank,
// or its first bytes or those before the read position changed (copy and truncate), it is read
// again from its beginning. The first file found at start-up is read from its end: history is not
// replayed.
//
// Thread-safety: none; one reader at a time (the caller's lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::transfers {

// How much one Poll may read, exactly; the rest waits for the next one.
struct FollowLimits {
  std::size_t maxBytes = 64u << 20;
  std::size_t maxLines = 1'000'000;
  // A line that reaches this length without a newline is refused and skipped to its end.
  std::size_t maxLineBytes = 64u << 10;
  std::size_t chunkBytes = 256u << 10;
};

// What the path names, as far as reading it goes.
enum class FileState { kReadable, kMissing, kUnreadable, kNotRegular };

// What a Poll hands over besides the lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // A complete line, without its newline.
  virtual void Line(std::string_view line) = 0;
  // A line that could not be taken whole: longer than maxLineBytes (its start is given), or cut
  // off by rotation before its newline.
  virtual void Broken(std::string_view start, std::string_view reason) = 0;
  // The follower went back to a file's beginning; reason says why.
  virtual void Restarted(std::string_view reason) = 0;
};

struct PollResult {
  FileState state = FileState::kMissing;
  std::string problem;  // why the path cannot be read; empty when readable
  bool more = false;    // a limit or the deadline stopped the read before the file's end
};

class LogFollower {
 public:
  LogFollower(std::string path, FollowLimits limits = {});
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the file at its end, if it is there: what it already holds is not read.
  void Start();

  // Reads the complete lines added since the last poll, up to the limits or the deadline.
  PollResult Poll(LineSink& sink, std::chrono::steady_clock::time_point deadline =
                                      std::chrono::steady_clock::time_point::max());

  const std::string& path() const { return path_; }

 private:
  // Opens the path when no file is open or it names another one; sets state_ and problem_.
  // Returns true when the caller should read (again) from the open file.
  bool reopen(LineSink& sink);
  bool open(bool at_end);
  void close();
  // True when the file shrank, or its first bytes or those before the read position are not the
  // ones read.
  bool rewritten();
  // Up to size bytes of the open file from offset; fewer at its end or on an error.
  std::string readAt(std::uint64_t offset, std::size_t size) const;
  // Reads at most max_bytes and hands over their lines, up to the line limit; false at the file's
  // end or on an error.
  bool readChunk(LineSink& sink, std::size_t max_bytes, std::size_t& lines);
  // Hands over the lines of data until lines reaches the limit; returns how many bytes of data
  // were taken (all of them, unless the limit stopped it).
  std::size_t consume(std::string_view data, LineSink& sink, std::size_t& lines);
  // Keeps the fingerprints of the bytes just taken, before offset_ moves past them.
  void remember(std::string_view data);

  const std::string path_;
  const FollowLimits limits_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t offset_ = 0;  // bytes of the open file read so far
  bool openAtEnd_ = true;     // until a file was opened or the path named none
  std::string partial_;       // the start of a line whose newline has not come yet
  bool skipping_ = false;     // inside an overlong line, until its newline
  std::string head_;          // the file's first bytes, as far as read, to notice a rewrite
  std::string tail_;          // the last bytes read before offset_, to notice a rewrite
  std::string buffer_;
  FileState state_ = FileState::kMissing;
  std::string problem_ = "not opened yet";
};

}  // namespace qm::transfers
