#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/flags.h"
#include "process/child_guard.h"
#include "process/fatal_signals.h"
#include "process/process_setup.h"
#include "run.h"

namespace {

std::terminate_handler previous_terminate = nullptr;

// A fatal error must not leave a running ftpwho behind, reparented to init.
[[noreturn]] void OnTerminate() {
  qm::KillRunningChildren();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  qm::IgnoreBrokenPipes();
  qm::InstallFatalSignalHandlers();
  (void)qm::RaiseOpenFileLimit();  // not fatal: the service then runs with the limit it was given
  // Not fatal either: without it a helper that ftpwho starts in a session of its own outlives
  // the run, reparented to init.
  (void)qm::BecomeSubreaper();
  previous_terminate = std::set_terminate(OnTerminate);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  qm::config::SetProcessArguments(argc, argv);
  const qm::RunOutcome outcome = qm::Run(qm::AppName, qm::Version);
  if (outcome.error) {
    const std::string text = outcome.error.message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  // Run ends the children on its way out; this covers the ways out before that.
  qm::KillRunningChildren();
  return outcome.status;
}
