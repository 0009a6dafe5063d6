#include "state/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "error/os_error.h"
#include "log/path.h"
#include "log/trace.h"
#include "log/writer.h"
#include "state/fingerprint.h"
#include "text/text.h"

namespace qm::state {
namespace {

// A state is a few hundred bytes a log: anything much larger is not one of ours.
constexpr std::size_t kMaxStateBytes = 1u << 20;

constexpr std::string_view kFromTheEnd = "read from its end, counts from 0";

// The file's text, or why it cannot be read; missing is set when there is none.
Result<std::string> ReadState(const std::string& path, bool& missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    return PathError("open", path, errno);
  }
  struct stat st {};
  std::string text;
  Error error;
  if (::fstat(fd, &st) != 0) {
    error = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = Error("not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxStateBytes) {
    error = Error("larger than any state file of quay_meter");
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = PathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (error) return error;
  return text;
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  // O_NOFOLLOW: a link planted under the temporary name is not written through.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathError("open", temporary, errno);
  int errnum = 0;
  Error error;
  if (log::WriteAll(fd, text, errnum) != text.size()) error = PathError("write", temporary, errnum);
  // A temporary file left by an older run keeps its mode through O_CREAT: set it.
  if (!error && ::fchmod(fd, 0600) != 0) error = PathError("chmod", temporary, errno);
  if (!error && ::fsync(fd) != 0) error = PathError("fsync", temporary, errno);
  if (::close(fd) != 0 && !error) error = PathError("close", temporary, errno);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = LinkError("rename", temporary, path, errno);
  }
  if (error) {
    (void)::unlink(temporary.c_str());
    return error;
  }
  // The rename itself is on disk only once the directory is.
  const std::string directory = log::DirName(path);
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return PathError("open", directory, errno);
  if (::fsync(dir) != 0) error = PathError("fsync", directory, errno);
  ::close(dir);
  return error;
}

StateStore::StateStore(std::string path) : path_(std::move(path)) {
  bool missing = false;
  Result<std::string> text = ReadState(path_, missing);
  if (missing) {
    log::Trace("State file {} does not exist yet: every log is {}", Quote(path_), kFromTheEnd);
    return;
  }
  if (!text.ok()) {
    log::Trace(
        "State file {} cannot be read ({}): every log is {}; the file is left as it is and "
        "nothing is saved",
        Quote(path_), text.error().message(), kFromTheEnd);
    keptAside_ = text.error().message();
    return;
  }
  loaded_ = DecodeState(text.value());
  loadedAny_ = true;
  // Written back with every write until their logs commit anew: a log not followed this time, or
  // not started yet when another one commits, keeps its state.
  logs_ = loaded_.logs;
  if (loaded_.problem.empty()) return;
  // Another program's file (a wrong path) or a newer version's state (a downgrade) is not ours to
  // overwrite; an empty one is.
  if (!text.value().empty()) {
    log::Trace(
        "State file {} is refused ({}): every log is {}; the file is left as it is and "
        "nothing is saved until it is moved away",
        Quote(path_), loaded_.problem, kFromTheEnd);
    keptAside_ = loaded_.problem;
    return;
  }
  log::Trace("State file {} is refused ({}): every log is {}", Quote(path_), loaded_.problem,
             kFromTheEnd);
}

std::optional<LogState> StateStore::Take(std::string_view key, std::string_view name,
                                         const std::string& logPath) {
  std::lock_guard lock(mu_);
  if (!loadedAny_ || !loaded_.problem.empty()) return std::nullopt;  // said already
  const std::string log = std::string(name) + " " + Quote(logPath);
  if (const auto refused = loaded_.refused.find(key); refused != loaded_.refused.end()) {
    log::Trace("State file {}: the state of {} is refused ({}): {}", Quote(path_), log,
               refused->second, kFromTheEnd);
    return std::nullopt;
  }
  const auto found = loaded_.logs.find(key);
  if (found == loaded_.logs.end()) {
    log::Trace("State file {}: nothing saved for {} yet: {}", Quote(path_), log, kFromTheEnd);
    return std::nullopt;
  }
  if (found->second.pathHash != Fingerprint(logPath)) {
    log::Trace("State file {}: the state saved as {} is of another path: {}", Quote(path_), log,
               kFromTheEnd);
    return std::nullopt;
  }
  LogState state = std::move(found->second);
  loaded_.logs.erase(found);
  return state;
}

bool StateStore::Commit(const std::string& key, LogState log) {
  std::lock_guard lock(mu_);
  logs_[key] = std::move(log);
  if (!keptAside_.empty()) return false;  // said at the start
  const Error error = write();
  const std::string failure = error ? error.message() : std::string();
  if (failure != failure_) {
    if (!failure.empty()) {
      log::Trace(
          "State file {} cannot be written ({}): the counts are served, and a restart "
          "goes back to the state written last",
          Quote(path_), failure);
    } else {
      log::Trace("State file {} is written again", Quote(path_));
    }
    failure_ = failure;
  }
  return !error;
}

Error StateStore::write() { return ReplaceFile(path_, EncodeState(logs_)); }

}  // namespace qm::state
