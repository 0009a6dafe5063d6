// Follows a growing log file the way `tail -F` does, handing over complete lines only, and keeps
// following it across rotation: when the path names a new file (rename and create), the new one is
// read from its beginning, and the old one is kept open and read on by its descriptor, because a
// writer that opened it before the rotation (a ProFTPD session) goes on appending to it whatever
// its name has become. An old file is let go once nothing has been added to it for the quiet
// period, or when more old files than the limit are held (the quietest first); a line it left
// without a newline is then handed over as broken. When the file shrank, or its first bytes or
// those before the read position changed (copy and truncate), it is read again from its
// beginning; when a copy of it is found beside it (logrotate's copytruncate), the copy is read on
// from the old position first, so the lines written after the last poll and before the truncation
// are not lost (when the last poll had read anything of the file: the copy is known by those
// bytes). A copy found while the file still reads as before tells a truncation too, when the
// copy holds bytes past the read position that the file no longer has there. The first file found
// at start-up is read from its end, unless the follower resumes where a saved mark left it:
// history is not replayed.
//
// Thread-safety: none; one reader at a time (the caller's lock).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logfile/beside.h"
#include "state/log_mark.h"

namespace qm::logfile {

// How much one Poll may read, exactly; the rest waits for the next one.
struct FollowLimits {
  std::size_t maxBytes = 64u << 20;
  std::size_t maxLines = 1'000'000;
  // A line that reaches this length without a newline is refused and skipped to its end.
  std::size_t maxLineBytes = 64u << 10;
  std::size_t chunkBytes = 256u << 10;
  // An old file that gained nothing for this long is let go: no writer is told of the rotation,
  // so only silence says that none is left. A writer that appends later than this after the old
  // file's last line is lost (a ProFTPD session writes its line when a transfer ends: an hour
  // covers all but the longest transfers).
  std::chrono::steady_clock::duration quietPeriod = std::chrono::hours(1);
  // Old files held at most, each with its descriptor (and, once deleted, its disk space).
  std::size_t maxOldFiles = 4;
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
  // Bytes the follower has not read yet: from its position to the end of each file it holds.
  std::uint64_t unreadBytes = 0;
};

class LogFollower {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock tells the time for the deadline and the quiet period (tests give their own).
  LogFollower(std::string path, FollowLimits limits = {},
              Clock clock = std::chrono::steady_clock::now);
  ~LogFollower() = default;
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the file at its end, if it is there: what it already holds is not read.
  void Start();

  // Takes up reading where mark left it, instead of Start: each file the mark holds is looked for
  // at the path and beside it, by its identity and then by its bytes (a rotation may have renamed
  // it, copytruncate copied it), and read on from its position; the file the path names, when it
  // is not the one the mark read, is new and read from its beginning. Returns one text for each
  // file of the mark that was not found, whose unread lines are lost; or none, changing nothing,
  // when the mark cannot be true: a position past the end of a file that still begins as it did.
  std::optional<std::vector<std::string>> Resume(const state::LogMark& mark);

  // Where the reading stands, for a restart to resume: a line not complete yet is read again.
  state::LogMark Mark() const;

  // Reads the complete lines added since the last poll, up to the limits or the deadline: those of
  // the old files still held first, then those of the file the path names.
  PollResult Poll(LineSink& sink, std::chrono::steady_clock::time_point deadline =
                                      std::chrono::steady_clock::time_point::max());

  const std::string& path() const { return path_; }
  // Old files still held, for tests.
  std::size_t oldFiles() const { return old_.size(); }

 private:
  // One file being read, by the descriptor it was opened with.
  struct File {
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t offset = 0;  // bytes read so far
    std::string partial;       // the start of a line whose newline has not come yet
    bool skipping = false;     // inside an overlong line, until its newline
    std::string head;          // the file's first bytes, as far as read, to notice a rewrite
    std::string tail;          // the last bytes read before offset, to notice a rewrite
    std::chrono::steady_clock::time_point grew;  // when a poll last found bytes in it
    bool copy = false;  // a copy of the log that no writer appends to: let go once read
  };

  // What one poll may still take.
  struct Budget {
    std::chrono::steady_clock::time_point deadline;
    std::size_t bytes = 0;
    std::size_t lines = 0;
  };

  // Opens the path when no file is open or it names another one; sets state_ and problem_. The
  // file that was open becomes an old one. Returns true when the caller should read (again) from
  // the current file.
  bool reopen(LineSink& sink);
  bool open(bool at_end);
  // Reads the old files; lets go of those that stayed quiet. False when the budget ran out.
  bool readOldFiles(LineSink& sink, Budget& budget);
  // Hands over a last unfinished line as broken.
  void letGo(File& file, LineSink& sink) const;
  // Reads file up to its end; false when the budget ran out first.
  bool drain(File& file, LineSink& sink, Budget& budget);
  // True when the file shrank, or its first bytes or those before the read position are not the
  // ones read.
  static bool rewritten(const File& file);
  // Reads at most the budget's bytes and hands over their lines, up to its line limit; false at
  // the file's end or on an error.
  bool readChunk(File& file, LineSink& sink, Budget& budget);
  // Hands over the lines of data until the line budget is spent; returns how many bytes of data
  // were taken (all of them, unless the limit stopped it).
  std::size_t consume(File& file, std::string_view data, LineSink& sink, Budget& budget) const;
  // Whether the file open as fd holds what file has read: at least its offset, and the same first
  // bytes and bytes before the offset.
  static bool holds(int fd, const File& file);
  // Goes back to the beginning of the current file, which was truncated or rewritten: its rest
  // is read from the copy found beside it, if any, first. False when the budget ran out.
  bool restartCurrent(LineSink& sink, Budget& budget, bool rewritten);
  // A copy of the current file beside it that holds its position, not yet taken.
  std::optional<File> findCopy();
  // Keeps the copy's identity among the last few taken.
  void rememberCopy(const File& copy);
  // Whether the copy holds bytes past the position that the current file does not.
  bool copyIsAhead(const File& copy) const;
  // Whether the directory of the path changed since the last call: a file came or went.
  bool directoryChanged();
  // Whether the mark's file, found by its identity, is shorter than the mark's position although
  // it begins as it did.
  static bool pointsPastTheEnd(const state::FileMark& mark, const std::vector<FileBeside>& beside);
  // Whether the file is the current one or an old one already held.
  bool held(const FileBeside& candidate) const;
  // The file beside the path opened, if it is still the one listed.
  std::optional<File> openBeside(const FileBeside& candidate) const;
  // The file of a mark among those beside the path, opened at the mark's position.
  std::optional<File> find(const state::FileMark& mark, const std::vector<FileBeside>& beside);
  state::FileMark markOf(const File& file) const;
  bool spent(const Budget& budget) const;
  std::uint64_t unread() const;

  const std::string path_;
  const FollowLimits limits_;
  const Clock clock_;
  File current_;
  std::vector<File> old_;  // files the path named before, in the order they were left
  // Copies taken already, the last few: a copy is read once. Its time of change tells it from a
  // later copy given the same inode number (file systems reuse a freed one at once).
  struct CopySeen {
    dev_t dev;
    ino_t ino;
    struct timespec modified;
    bool operator==(const CopySeen& other) const {
      return dev == other.dev && ino == other.ino && modified.tv_sec == other.modified.tv_sec &&
             modified.tv_nsec == other.modified.tv_nsec;
    }
  };
  std::vector<CopySeen> copiesTaken_;
  struct timespec directoryTime_ {};  // the directory's last change seen; zero before any
  bool openAtEnd_ = true;             // until a file was opened or the path named none
  std::string buffer_;
  FileState state_ = FileState::kMissing;
  std::string problem_ = "not opened yet";
};

}  // namespace qm::logfile
