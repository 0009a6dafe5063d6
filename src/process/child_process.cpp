#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "error/os_error.h"
#include "process/child_guard.h"
#include "process/fatal_signals.h"
#include "text/text.h"

extern char** environ;

namespace qm {
namespace {

// Texts of the operating system start with a capital ("Permission denied"); inside our messages
// they read as continuations, as in "fork/exec /usr/bin/ftpwho: permission denied".
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ExecPrefix(std::string_view name) { return "exec: " + Quote(name) + ": "; }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Closes a descriptor once, whatever way the run ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's descriptors: the pipe as 1 and 2 (dup2 to 1 first, then 1 to 2, which is right
// even when the pipe itself is 1 or 2), the null device as 0, nothing else. Its signals: an empty
// mask and the default action for the signals a service commonly ignores or handles, so that a
// kill of its group ends it.
int PrepareSpawn(SpawnSetup& setup, int pipe_write_end) {
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, pipe_write_end, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return rc;

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  for (const int* sig = FatalSignals(); *sig != 0; ++sig) sigaddset(&defaults, *sig);
  rc = posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  return rc;
}

// A descriptor that becomes readable when the child exits; -1 on a kernel without pidfds. (The
// glibc 2.36 header declares pidfd_open without C linkage, hence the system call.)
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);  // strsignal is not thread-safe
    std::string text = "signal: " + (name ? LowerFirst(name) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// The entries of a search path; an empty path has none, an empty entry stands for ".".
std::vector<std::string_view> SplitList(std::string_view path) {
  std::vector<std::string_view> entries;
  if (path.empty()) return entries;
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    entries.push_back(path.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

// How often a run that goes on asks whether anybody still waits for it.
constexpr int kAbandonedCheckMs = 100;

int PollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Reads the pipe until end of file and, when a pidfd is at hand, until the child has exited, or
// until the deadline or the size bound. Returns the empty text on success, otherwise the reason.
std::string ReadOutput(std::string_view name, int pipe_fd, int pidfd, const RunLimits& limits,
                       std::string& out) {
  const auto deadline = std::min(
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(limits.timeout), limits.deadline);
  bool pipe_open = true;
  bool child_running = pidfd >= 0;
  char buffer[64 * 1024];
  while (pipe_open || child_running) {
    int timeout_ms = PollTimeoutMs(deadline);
    if (timeout_ms == 0) {
      return ExecPrefix(name) + "timed out after " + FormatDuration(limits.timeout);
    }
    if (limits.abandoned) {
      if (limits.abandoned()) return ExecPrefix(name) + "abandoned: nobody waits for its output";
      timeout_ms = std::min(timeout_ms, kAbandonedCheckMs);
    }
    pollfd fds[2] = {{pipe_open ? pipe_fd : -1, POLLIN, 0},
                     {child_running ? pidfd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ExecPrefix(name) + "poll: " + ErrnoText(errno);
    }
    if (fds[1].revents != 0) child_running = false;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ExecPrefix(name) + "read: " + ErrnoText(errno);
    }
    if (n == 0) {
      pipe_open = false;
      continue;
    }
    if (out.size() + static_cast<std::size_t>(n) > limits.max_output) {
      return ExecPrefix(name) + "output exceeds " + std::to_string(limits.max_output) + " bytes";
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return Error(ExecPrefix(name) + "program name must be a plain file name");
  }
  const char* path_env = std::getenv("PATH");
  for (std::string_view entry : SplitList(path_env != nullptr ? path_env : "")) {
    std::string dir = entry.empty() ? "." : std::string(entry);
    std::string candidate =
        dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
    if (!IsExecutableFile(candidate)) continue;
    if (dir.front() != '/') {
      return Error(ExecPrefix(name) + "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return Error(ExecPrefix(name) + "executable file not found in $PATH");
}

Result<std::string> RunCombinedOutput(std::string_view name, const std::vector<std::string>& args,
                                      const RunLimits& limits, std::size_t size_hint) {
  Result<std::string> path = LookPath(name);
  if (!path.ok()) return path.error();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Error(ExecPrefix(name) + "pipe: " + ErrnoText(errno));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnSetup setup;
  if (int rc = PrepareSpawn(setup, write_end.get()); rc != 0) {
    return Error(ExecPrefix(name) + "posix_spawn setup: " + ErrnoText(rc));
  }
  std::string argv0(name);
  std::vector<char*> argv{argv0.data()};
  std::vector<std::string> arg_copies(args);
  for (std::string& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::optional<SpawnWindow> window(std::in_place);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.value().c_str(), &setup.actions, &setup.attr, argv.data(),
                             environ);
      rc != 0) {
    return Error("fork/exec " + path.value() + ": " + ErrnoText(rc));
  }
  // From here on the child is killed and reaped however this function is left.
  ChildGuard child(pid);
  window.reset();
  write_end.Close();  // end of file comes when the child and its helpers close theirs

  // Without a pidfd (an old kernel) the run ends at end of file and the reaping waits unbounded.
  Fd pidfd(PidfdOpen(pid));
  std::string out;
  out.reserve(std::min(size_hint, limits.max_output));
  if (std::string failure = ReadOutput(name, read_end.get(), pidfd.get(), limits, out);
      !failure.empty()) {
    child.KillAndReap();
    return Error(failure);
  }
  const int status = child.Wait();
  if (status == -1) return Error(ExecPrefix(name) + "wait: " + ErrnoText(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  return Error(StatusText(status));
}

}  // namespace qm
