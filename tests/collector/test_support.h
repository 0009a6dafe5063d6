// Helpers for the collector tests: a private directory, a fake ftpwho on a private PATH, and a
// capture of the trace log on standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::collector::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string Fixture(const std::string& name) {
  return ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/" + name);
}

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/qm-collector-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets PATH for the life of the object and restores it after.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old, had_ = true;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", saved_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// Captures what is written to file descriptor 2 while it lives; Lines() stops the capture and
// returns the lines without the trace log's "YYYY/MM/DD hh:mm:ss " prefix.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    char name[] = "/tmp/qm-stderr-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    Stop();
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::vector<std::string> Lines() {
    Stop();
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);) lines.push_back(StripPrefix(line));
    return lines;
  }

 private:
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  static std::string StripPrefix(const std::string& line) {
    // "2024/05/01 12:34:56 " is 20 bytes: digits at fixed places.
    static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < 20) return line;
    for (int i = 0; i < 20; ++i) {
      const char c = line[static_cast<std::size_t>(i)];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return line;
    }
    return line.substr(20);
  }

  int saved_ = -1;
  std::string path_;
};

}  // namespace qm::collector::testing
