// LeveledLog: threshold, caller reporting, formatter and output of a leveled log, and the
// process-wide instance behind log.h.
//
// An entry below the threshold is dropped after one atomic read. Otherwise the time is taken
// and, under the one lock, the caller-reporting flag is read, the formatter makes the line and
// the output receives it in one write. A failed write is reported on the failure stream
// (standard error) as "Failed to write to log, <error>\n" and the entry is dropped.
//
// Thread-safety: every method may be called from any thread; lines never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "log/entry.h"
#include "log/log.h"
#include "log/writer.h"

namespace qm::log {

class LeveledLog {
 public:
  using Clock = Timestamp (*)();

  // Threshold info, caller reporting off, the start-up form on standard error.
  LeveledLog();
  LeveledLog(std::shared_ptr<Writer> output, std::unique_ptr<LineFormatter> formatter,
             std::shared_ptr<Writer> failures, Clock clock);
  LeveledLog(const LeveledLog&) = delete;
  LeveledLog& operator=(const LeveledLog&) = delete;

  bool Enabled(Level level) const {
    return static_cast<std::int32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  Level threshold() const { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }
  void SetThreshold(Level level) {
    threshold_.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
  }

  void SetReportCaller(bool on);
  void SetFormatter(std::unique_ptr<LineFormatter> formatter);
  void SetOutput(std::shared_ptr<Writer> output);

  // Writes one entry if its level passes the threshold.
  void Log(Level level, const std::source_location& where, std::string_view message,
           std::span<const Field> fields = {});

 private:
  std::atomic<std::int32_t> threshold_{static_cast<std::int32_t>(Level::kInfo)};
  std::mutex mu_;
  bool report_caller_ = false;                // guarded by mu_
  std::unique_ptr<LineFormatter> formatter_;  // guarded by mu_
  std::shared_ptr<Writer> output_;            // guarded by mu_
  std::shared_ptr<Writer> failures_;          // guarded by mu_
  std::string line_;                          // guarded by mu_; reused between entries
  const Clock clock_;
};

// The process-wide leveled log, made at its first use and never destroyed (tasks may still log
// while the process exits).
LeveledLog& TheLog();

// Standard error as a Writer ("write /dev/stderr: ..." on failure).
std::shared_ptr<Writer> StderrWriter();

}  // namespace qm::log
