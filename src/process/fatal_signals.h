// The last act of a process that a signal ends: the process groups of the children it runs are
// killed first, so a hung ftpwho is not left behind, reparented to init.
//
// The handler may run at any moment on any thread, so it only reads the fixed table of running
// children (process/child_guard.h) and calls kill, sigaction and raise, all async-signal-safe: no
// allocation, no lock. It then gives the signal its earlier action back and raises it again, so
// the process ends as the signal says (its exit status, a core dump where the signal makes one).
//
// Thread-safety: every function may be called from any thread.
#pragma once

namespace qm {

// Handles every signal whose default action ends the process, except SIGINT and SIGTERM (the
// graceful stop) and a signal the process was started with ignored (nohup's SIGHUP stays
// ignored). Call once, early in main.
void InstallFatalSignalHandlers();

// The signals the handler covers, for the children, which must get their default actions back.
// Ends with 0.
const int* FatalSignals();

}  // namespace qm
