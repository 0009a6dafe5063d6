// Ownership of a started child process until it is reaped, and the kill of every such child on
// the way out of the service.
//
// A child runs in a process group of its own (its helpers included). While a ChildGuard holds it,
// it is in the process-wide table of running children, so that an exit path (the shutdown deadline
// passing during a hung run, a fatal error, a fatal signal) can kill the group instead of leaving
// it behind, reparented to init. The table is a fixed array of atomics, the one list of children
// there is: the fatal-signal handler (process/fatal_signals.h) reads it as it is, without a lock
// or an allocation. The guard kills and reaps the child itself when it goes out of scope unreaped,
// whatever way the scope is left (an exception while reading the child's output included).
//
// A child stays on the list until it has ended and is about to be reaped, so its PID cannot have
// been reused by the time anyone kills it.
//
// A helper that the child starts in a session of its own (setsid) leaves the group, and the group
// kill misses it. The process is therefore its children's subreaper (BecomeSubreaper): such a
// helper comes to it, instead of to init, once its parent has ended, and when a guard has reaped
// its child every child of the process that no guard holds is killed with its group and reaped
// (the helpers' own children, coming in turn, included). Nothing else in the process starts
// children, so a child that no guard holds is always what a finished run left behind; a child
// being started is handed to its guard under a SpawnWindow, which keeps that sweep out.
//
// Thread-safety: guards may live on several threads at once; KillRunningChildren may be called
// from any thread, concurrently with them; KillGuardedGroupsFromSignalHandler from a signal
// handler too.
#pragma once

#include <sys/types.h>

#include "error/error.h"

namespace qm {

// The children that guards hold at once. Far more than the service runs (one scrape at a time);
// a guard beyond it waits for another guard's child to be reaped.
inline constexpr int kMaxGuardedChildren = 64;

class ChildGuard {
 public:
  // Takes over pid, the leader of its own process group. Waits while kMaxGuardedChildren others
  // are held (the caller's SpawnWindow keeps the sweep of leftovers away from pid meanwhile).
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

// Makes the process the subreaper of its descendants (prctl PR_SET_CHILD_SUBREAPER). Call once,
// early in main; without it the helpers that left the group go to init and live on.
qm::Error BecomeSubreaper();

// Held from just before a child is started until a guard holds it, so that the sweep after
// another run does not take the new child for a leftover.
class SpawnWindow {
 public:
  SpawnWindow();
  ~SpawnWindow();
  SpawnWindow(const SpawnWindow&) = delete;
  SpawnWindow& operator=(const SpawnWindow&) = delete;
};

// Kills the process group of every child a guard holds and reaps the children, waiting a short
// bounded time for them. From then on a child that a new guard takes over is killed at once. For
// the exit paths of the process; nothing starts children properly afterwards.
void KillRunningChildren();

// Kills the process group of every child a guard holds, and nothing more: async-signal-safe (it
// reads the table's atomics and calls kill), for the last act of a process that a signal ends.
void KillGuardedGroupsFromSignalHandler();

}  // namespace qm
