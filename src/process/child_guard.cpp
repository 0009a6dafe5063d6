#include "process/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "error/os_error.h"

namespace qm {
namespace {

// How long the exit path waits for killed children to be reapable. A killed process ends at
// once unless it is stuck in the kernel (a hung file system); the process must end regardless.
constexpr auto kReapBound = std::chrono::milliseconds(500);

// The children that guards hold, 0 in a free slot. A plain array of lock-free atomics with static
// storage, zero before main, so that a signal handler may read it at any moment. Written only
// under RunningChildren::mu.
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::array<std::atomic<pid_t>, kMaxGuardedChildren> guarded_children;

struct RunningChildren {
  // Orders listing, killing and reaping, so that a listed PID is always still the child's.
  std::timed_mutex mu;
  std::condition_variable_any slot_freed;
  bool closing = false;
  // Shared while a child is between its start and its guard, or between leaving the table and
  // being reaped; the sweep for leftovers takes it alone, so it never mistakes such a child for
  // one.
  std::shared_timed_mutex unlisted;
};

RunningChildren& Running() {
  static auto* running = new RunningChildren();  // never destroyed: exit paths use it last
  return *running;
}

// The table's operations; the caller holds RunningChildren::mu.
bool Listed(pid_t pid) {
  for (const std::atomic<pid_t>& slot : guarded_children) {
    if (slot.load() == pid) return true;
  }
  return false;
}

bool List(pid_t pid) {
  for (std::atomic<pid_t>& slot : guarded_children) {
    if (slot.load() == 0) {
      slot.store(pid);
      return true;
    }
  }
  return false;
}

void Unlist(pid_t pid) {
  for (std::atomic<pid_t>& slot : guarded_children) {
    if (slot.load() == pid) slot.store(0);
  }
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
  std::erase_if(left, Listed);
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
  RunningChildren& running = Running();
  {
    std::lock_guard lock(running.mu);
    Unlist(pid);
  }
  running.slot_freed.notify_all();
}

// Reaps the killed children of the table and frees their slots, waiting a bounded time for them.
// The caller holds RunningChildren::mu.
void ReapKilled() {
  const auto deadline = std::chrono::steady_clock::now() + kReapBound;
  for (std::atomic<pid_t>& slot : guarded_children) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    for (;;) {
      const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno != EINTR)) {
        slot.store(0);  // reaped here, or already gone
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace

ChildGuard::ChildGuard(pid_t pid) : pid_(pid) {
  RunningChildren& running = Running();
  std::unique_lock lock(running.mu);
  // Once the process is closing, a child that finds no slot is killed unlisted: nobody frees one.
  running.slot_freed.wait(lock, [&] { return List(pid) || running.closing; });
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
    if (Listed(pid_)) KillGroup(pid_);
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
  running.slot_freed.notify_all();
  for (const std::atomic<pid_t>& slot : guarded_children) {
    if (const pid_t pid = slot.load(); pid > 0) KillGroup(pid);
  }
  ReapKilled();
  lock.unlock();
  // What the killed runs left in sessions of their own.
  std::unique_lock alone(running.unlisted, std::defer_lock);
  if (alone.try_lock_for(std::chrono::seconds(1))) EndLeftovers(running);
}

void KillGuardedGroupsFromSignalHandler() {
  for (const std::atomic<pid_t>& slot : guarded_children) {
    const pid_t pid = slot.load(std::memory_order_relaxed);
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
}

}  // namespace qm
