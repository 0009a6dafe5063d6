// Reading the configuration file safely: only a regular file is read, never more than
// kMaxConfigFileSize bytes, and opening never waits (a FIFO without a writer, for instance).
// Error texts follow the "<operation> <path>: <reason>" form.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <cstddef>
#include <string>

#include "error/error.h"

namespace qm::config {

inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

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

  // The whole contents: "read <path>: is a directory", "... not a regular file", "... file too
  // large" and read failures are errors.
  Result<std::string> ReadAll();

 private:
  ConfigFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Open and ReadAll in one step.
Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace qm::config
