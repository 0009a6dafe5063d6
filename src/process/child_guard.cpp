#include "process/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "error/os_error.h"
#include "process/fatal_signals.h"

namespace qm {
namespace {

// How long the exit path waits for killed children to be reapable. A killed process ends at
// once unless it is stuck in the kernel (a hung file system); the process must end regardless.
constexpr auto kReapBound = std::chrono::milliseconds(500);

struct RunningChildren {
  std::timed_mutex mu;
  std::set<pid_t> pids;
  bool closing = false;
  // Shared while a child is between its start and its guard, or between leaving the list and
  // being reaped; the sweep for leftovers takes it alone, so it never mistakes such a child for
  // one.
  std::shared_timed_mutex unlisted;
};

RunningChildren& Running() {
  static auto* running = new RunningChildren();  // never destroyed: exit paths use it last
  return *running;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
}

// Appends the PIDs listed in a /proc/<pid>/task/<tid>/children file.
void ReadChildList(const std::string& path, std::vector<pid_t>& pids) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
}

// The children of this process: those of each of its threads (a child that comes to a subreaper
// goes to one of its threads).
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  const std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ReadChildList(tasks + "/" + entry->d_name + "/children", pids);
  }
  ::closedir(dir);
  return pids;
}

// The children no guard holds.
std::vector<pid_t> Leftovers(RunningChildren& running) {
  std::vector<pid_t> left = Children();
  std::lock_guard lock(running.mu);
  std::erase_if(left, [&](pid_t pid) { return running.pids.count(pid) != 0; });
  return left;
}

// Kills and reaps the children no guard holds, round after round: each one reaped may hand its own
// children on to this process. Bounded, for a child stuck in the kernel must not hang the caller.
// The caller holds running.unlisted alone.
void EndLeftovers(RunningChildren& running) {
  const auto deadline = std::chrono::steady_clock::now() + kReapBound;
  for (std::vector<pid_t> left = Leftovers(running); !left.empty(); left = Leftovers(running)) {
    for (pid_t pid : left) KillGroup(pid);
    for (pid_t pid : left) {
      for (;;) {
        const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

void Forget(pid_t pid) {
  ForgetChildGroup(pid);
  RunningChildren& running = Running();
  std::lock_guard lock(running.mu);
  running.pids.erase(pid);
}

}  // namespace

ChildGuard::ChildGuard(pid_t pid) : pid_(pid) {
  (void)NoteChildGroup(pid);  // a full table leaves the group to the ordinary exit paths
  RunningChildren& running = Running();
  std::lock_guard lock(running.mu);
  running.pids.insert(pid);
  if (running.closing) KillGroup(pid);
}

ChildGuard::~ChildGuard() {
  if (!reaped_) KillAndReap();
}

int ChildGuard::Wait() {
  // Wait for the end without reaping, so that the PID stays the child's while it is listed.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  RunningChildren& running = Running();
  int status = 0;
  int wait_errno = 0;
  {
    std::shared_lock unlisted(running.unlisted);
    Forget(pid_);
    reaped_ = true;
    while (::waitpid(pid_, &status, 0) != pid_) {
      if (errno == EINTR) continue;
      wait_errno = errno;
      status = -1;
      break;
    }
  }
  {
    std::unique_lock alone(running.unlisted);
    EndLeftovers(running);
  }
  errno = wait_errno;
  return status;
}

void ChildGuard::KillAndReap() {
  {
    RunningChildren& running = Running();
    std::lock_guard lock(running.mu);
    if (running.pids.count(pid_) != 0) KillGroup(pid_);
  }
  Wait();
}

qm::Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return qm::Error("prctl PR_SET_CHILD_SUBREAPER: " + ErrnoText(errno));
  }
  return {};
}

SpawnWindow::SpawnWindow() { Running().unlisted.lock_shared(); }
SpawnWindow::~SpawnWindow() { Running().unlisted.unlock_shared(); }

void KillRunningChildren() {
  RunningChildren& running = Running();
  // Bounded, for a fatal error may strike while this very thread holds a lock.
  std::unique_lock lock(running.mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(1))) return;
  running.closing = true;
  for (pid_t pid : running.pids) KillGroup(pid);
  const auto deadline = std::chrono::steady_clock::now() + kReapBound;
  for (auto it = running.pids.begin(); it != running.pids.end();) {
    const pid_t reaped = ::waitpid(*it, nullptr, WNOHANG);
    if (reaped == *it || (reaped < 0 && errno != EINTR)) {
      it = running.pids.erase(it);  // reaped here, or already gone
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  lock.unlock();
  // What the killed runs left in sessions of their own.
  std::unique_lock alone(running.unlisted, std::defer_lock);
  if (alone.try_lock_for(std::chrono::seconds(1))) EndLeftovers(running);
}

}  // namespace qm
