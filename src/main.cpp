#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/flags.h"
#include "exporter.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  qm::config::SetProcessArguments(argc, argv);
  const qm::Error err = qm::Run(qm::AppName, qm::Version);
  int status = 0;
  if (err) {
    const std::string text = err.message() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    status = 1;
  }
  // End now, without waiting for the listener, signal or connection tasks and without running
  // static destructors under them. Every log line is already with the operating system.
  std::_Exit(status);
}
