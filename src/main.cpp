#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/flags.h"
#include "run.h"
#include "process/child_guard.h"
#include "process/process_setup.h"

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
  (void)qm::RaiseOpenFileLimit();  // not fatal: the service then runs with the limit it was given
  previous_terminate = std::set_terminate(OnTerminate);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  qm::config::SetProcessArguments(argc, argv);
  const qm::Error err = qm::Run(qm::AppName, qm::Version);
  int status = 0;
  if (err) {
    const std::string text = err.message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    status = 1;
  }
  // A scrape still hung in ftpwho when the shutdown deadline passed leaves its child running.
  qm::KillRunningChildren();
  // End now, without waiting for the listener, signal or connection tasks and without running
  // static destructors under them. Every log line is already with the operating system.
  std::_Exit(status);
}
