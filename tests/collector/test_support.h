// Helpers for the collector tests: the ftpwho captures, and the trace lines a reading writes on
// standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/trace.h"

namespace qm::collector::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Fixture(const std::string& name) {
  return ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/" + name);
}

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

// The trace lines that `read` adds to a batch of its own, as the batch writes them.
template <typename Read>
std::vector<std::string> Traced(Read&& read) {
  StderrCapture capture;
  {
    log::TraceBatch trace;
    read(trace);
  }
  return capture.Lines();
}

}  // namespace qm::collector::testing
