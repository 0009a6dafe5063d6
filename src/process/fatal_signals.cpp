#include "process/fatal_signals.h"

#include <signal.h>

#include <atomic>
#include <csignal>

namespace qm {
namespace {

// Far more than the children one scrape at a time runs.
constexpr int kGroupSlots = 64;
std::atomic<pid_t> groups[kGroupSlots];

// The signals whose default action ends the process (SIGPIPE is ignored by the service already;
// SIGKILL and SIGSTOP cannot be caught; SIGINT and SIGTERM stop it gracefully).
constexpr int kFatalSignals[] = {SIGHUP,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGSTKFLT,
                                 SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                 SIGSYS,  0};
constexpr int kLastSignal = 64;
struct sigaction earlier[kLastSignal + 1];  // written before the handler is installed

extern "C" void OnFatalSignal(int signo) {
  for (std::atomic<pid_t>& slot : groups) {
    const pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, SIGKILL);
  }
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

bool NoteChildGroup(pid_t group) {
  for (std::atomic<pid_t>& slot : groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void ForgetChildGroup(pid_t group) {
  for (std::atomic<pid_t>& slot : groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace qm
