#include "process/fatal_signals.h"

#include <signal.h>

#include <csignal>

#include "process/child_guard.h"

namespace qm {
namespace {

// The signals whose default action ends the process (SIGPIPE is ignored by the service already;
// SIGKILL and SIGSTOP cannot be caught; SIGINT and SIGTERM stop it gracefully).
constexpr int kFatalSignals[] = {SIGHUP,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                                 SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                 SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,    0};
constexpr int kLastSignal = 64;
struct sigaction earlier[kLastSignal + 1];  // written before the handler is installed

extern "C" void OnFatalSignal(int signo) {
  KillGuardedGroupsFromSignalHandler();
  // The signal is blocked while this runs: raised again, it strikes with the earlier action as
  // soon as the handler returns.
  ::sigaction(signo, &earlier[signo], nullptr);
  ::raise(signo);
}

}  // namespace

const int* FatalSignals() { return kFatalSignals; }

void InstallFatalSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int* signo = kFatalSignals; *signo != 0; ++signo) {
    if (::sigaction(*signo, nullptr, &earlier[*signo]) != 0) continue;
    if (earlier[*signo].sa_handler == SIG_IGN) continue;
    ::sigaction(*signo, &action, nullptr);
  }
}

}  // namespace qm
