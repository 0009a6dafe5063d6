// What the benchmarks of log reading share: `wc -l` on the same file as the yardstick, and the
// peak resident memory of the reading.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace qm::bench {

// `wc -l PATH` with its output thrown away; false when it did not run.
inline bool WcLines(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string wc = "wc";
  std::string flag = "-l";
  std::string file = path;
  char* argv[] = {wc.data(), flag.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

// A line of /proc/self/status in KiB: VmRSS (resident now) or VmHWM (the peak), 0 if unknown.
inline long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Makes the peak resident memory the current one (Linux, clear_refs 5), so that what writing the
// file took does not hide what the scrapes take.
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qm::bench
