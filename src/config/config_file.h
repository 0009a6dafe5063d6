// Reading the configuration file safely: a regular file, a pipe (`-c <(...)`) or a character
// device (`-c /dev/null`) is read, never more than kMaxConfigFileSize bytes, and neither opening
// nor reading waits for ever (a FIFO without a writer reads as empty, a writer that sends nothing
// for kConfigPipeWait is an error). Error texts follow the "<operation> <path>: <reason>" form.
//
// A pipe can be read only once, yet start-up reads the file more than once: the contents of a
// pipe or device are kept for the process and every later read of the same one returns them.
//
// Thread-safety: start-up only, on the main thread (the kept contents are not locked).
#pragma once

#include <cstddef>
#include <string>

#include "error/error.h"

namespace qm::config {

inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;
// How long a read of a pipe or device waits for more data before it gives up.
inline constexpr int kConfigPipeWaitMillis = 5000;

// An open file; closes itself.
class ConfigFile {
 public:
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  ConfigFile(ConfigFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  ~ConfigFile();

  // Opens for reading: "open <path>: <reason>" when that fails.
  static Result<ConfigFile> Open(const std::string& path);

  // The whole contents: "read <path>: is a directory", "... not a regular file" (a socket, a
  // block device), "... file too large", "... no data within 5s" and read failures are errors.
  Result<std::string> ReadAll();

 private:
  ConfigFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::string> readStream(std::size_t expected_size);
  int fd_;
  std::string path_;
};

// Open and ReadAll in one step.
Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace qm::config
