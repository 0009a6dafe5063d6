// The byte-stream output of the leveled log: the rotating log file or standard error.
//
// Thread-safety: a Writer is called by one thread at a time (the leveled log holds its lock).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"

namespace qm::log {

struct WriteResult {
  std::size_t written = 0;  // bytes that reached the output
  qm::Error error;          // empty on success
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all the bytes, or reports why it could not.
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own, retrying interrupted and partial writes. Errors
// read "write <name>: <reason>".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Writes all the bytes to a file descriptor, retrying interrupted and partial writes. Returns
// the count written and the errno of the failure (0 when all were written; a write that makes
// no progress without an errno counts as EIO).
std::size_t WriteAll(int fd, std::string_view bytes, int& errnum);

}  // namespace qm::log
