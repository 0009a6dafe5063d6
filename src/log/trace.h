// The trace log: plain lines on standard error with a local date-and-time prefix
// ("2024/05/01 12:34:56 "), no levels and no filtering; a newline is added unless the message
// ends with one, and control characters and invalid UTF-8 in a message are written escaped.
// Write failures are ignored.
//
// Thread-safety: one lock around each write, so lines of concurrent writers never interleave.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace qm::log {

void TraceLine(std::string_view message);

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  TraceLine(fmt::format(format, std::forward<Args>(args)...));
}

// The trace lines of one piece of work (a collection cycle), held until it ends and then written
// together: one write instead of one per line, and no write while the work is under way. The
// lines come out as TraceLine would write them one by one, all with the time of the first.
// A disabled batch formats nothing; callers whose arguments cost something ask enabled() first.
//
// Thread-safety: a batch belongs to one thread; Flush takes the trace log's lock.
class TraceBatch {
 public:
  explicit TraceBatch(bool enabled = true) : enabled_(enabled) {}
  ~TraceBatch() { Flush(); }
  TraceBatch(const TraceBatch&) = delete;
  TraceBatch& operator=(const TraceBatch&) = delete;

  bool enabled() const { return enabled_; }

  template <typename... Args>
  void Add(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_) return;
    message_.clear();
    fmt::format_to(std::back_inserter(message_), format, std::forward<Args>(args)...);
    Append(std::string_view(message_.data(), message_.size()));
  }

  // Writes the lines held so far.
  void Flush();

  // The lines held so far, prefixes included, handed over instead of written.
  std::string Take() { return std::exchange(lines_, std::string()); }

 private:
  void Append(std::string_view message);

  bool enabled_;
  fmt::memory_buffer message_;
  std::string prefix_;
  std::string lines_;
};

}  // namespace qm::log
