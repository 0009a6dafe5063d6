#include "process/child_guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace qm {
namespace {

// How long the exit path waits for killed children to be reapable. A killed process ends at
// once unless it is stuck in the kernel (a hung file system); the process must end regardless.
constexpr auto kReapBound = std::chrono::milliseconds(500);

struct RunningChildren {
  std::timed_mutex mu;
  std::set<pid_t> pids;
  bool closing = false;
};

RunningChildren& Running() {
  static auto* running = new RunningChildren();  // never destroyed: used until _Exit
  return *running;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
}

void Forget(pid_t pid) {
  RunningChildren& running = Running();
  std::lock_guard lock(running.mu);
  running.pids.erase(pid);
}

}  // namespace

ChildGuard::ChildGuard(pid_t pid) : pid_(pid) {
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
  Forget(pid_);
  reaped_ = true;
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) return status;
    if (errno != EINTR) return -1;
  }
}

void ChildGuard::KillAndReap() {
  {
    RunningChildren& running = Running();
    std::lock_guard lock(running.mu);
    if (running.pids.count(pid_) != 0) KillGroup(pid_);
  }
  Wait();
}

void KillRunningChildren() {
  RunningChildren& running = Running();
  // Bounded, for a fatal error may strike while this very thread holds the lock.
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
}

}  // namespace qm
