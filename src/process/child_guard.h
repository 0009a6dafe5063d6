// Ownership of a started child process until it is reaped, and the kill of every such child on
// the way out of the service.
//
// A child runs in a process group of its own (its helpers included). While a ChildGuard holds it,
// it is on a process-wide list, so that an exit path (the shutdown deadline passing during a hung
// run, a fatal error) can kill the group instead of leaving it behind, reparented to init. The
// guard kills and reaps the child itself when it goes out of scope unreaped, whatever way the
// scope is left (an exception while reading the child's output included).
//
// A child stays on the list until it has ended and is about to be reaped, so its PID cannot have
// been reused by the time anyone kills it.
//
// Thread-safety: guards may live on several threads at once; KillRunningChildren may be called
// from any thread, concurrently with them.
#pragma once

#include <sys/types.h>

namespace qm {

class ChildGuard {
 public:
  // Takes over pid, the leader of its own process group.
  explicit ChildGuard(pid_t pid);
  // Kills and reaps the child unless Wait or KillAndReap already reaped it.
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to end and reaps it. Its wait status, or -1 when it cannot be had (another
  // thread reaped it, or SIGCHLD is ignored and the kernel did), which must not pass for a clean
  // exit.
  int Wait();
  // Kills the child's whole process group and reaps the child.
  void KillAndReap();

 private:
  const pid_t pid_;
  bool reaped_ = false;
};

// Kills the process group of every child a guard holds and reaps the children, waiting a short
// bounded time for them. From then on a child that a new guard takes over is killed at once. For
// the exit paths of the process; nothing starts children properly afterwards.
void KillRunningChildren();

}  // namespace qm
