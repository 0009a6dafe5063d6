// The files beside a followed log, in its directory: where a file read before a restart is looked
// for after a rotation renamed it, and where a copy of the log (logrotate's copytruncate) is
// found, by its identity or by the bytes it begins with.
//
// Thread-safety: pure functions of the file system.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm::logfile {

struct FileBeside {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  struct timespec modified {};
};

// The regular files in the directory of logPath, the log itself included; at most a bounded
// number, so that a directory of many files costs a bounded time.
std::vector<FileBeside> FilesBeside(const std::string& logPath);

}  // namespace qm::logfile
