/*
 * Turns a log call into one line on the output. Log checks the threshold without locking, then
 * holds mu_ while the formatter fills line_ and the output takes it. The setters use the same
 * mutex, so a formatter or output is replaced between entries and not in the middle of one. The
 * free functions declared in log.h forward to the instance made by TheLog.
 */
#include "log/leveled_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include "log/text_formatter.h"

namespace qm::log {
namespace {

Timestamp SystemNow() { return std::chrono::system_clock::now(); }

// Lines longer than this are not kept in the reused buffer.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const auto* const writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr"));
  return *writer;
}

LeveledLog::LeveledLog()
    : LeveledLog(StderrWriter(), std::make_unique<TextFormatter>(), StderrWriter(), SystemNow) {}

// The output, formatter and failure writer must not be null, since Log calls through them
// directly; a null clock is replaced by SystemNow.
LeveledLog::LeveledLog(std::shared_ptr<Writer> output, std::unique_ptr<LineFormatter> formatter,
                       std::shared_ptr<Writer> failures, Clock clock)
    : formatter_(std::move(formatter)),
      output_(std::move(output)),
      failures_(std::move(failures)),
      clock_(clock != nullptr ? clock : SystemNow) {}

void LeveledLog::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void LeveledLog::SetFormatter(std::unique_ptr<LineFormatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void LeveledLog::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void LeveledLog::Log(Level level, const std::source_location& where, std::string_view message,
                     std::span<const Field> fields) {
  if (!Enabled(level)) return;
  // The clock is read before the lock is taken, so entries from competing threads can be written
  // slightly out of time order.
  Entry entry{clock_(), level, message, std::nullopt, fields};
  std::lock_guard lock(mu_);
  if (report_caller_) entry.caller = Caller{where.file_name(), where.line()};
  line_.clear();
  formatter_->Format(entry, line_);
  const WriteResult result = output_->Write(line_);
  if (result.error) {
    failures_->Write(fmt::format("Failed to write to log, {}\n", result.error.message()));
  }
  // clear() keeps the capacity, so one huge line would hold its memory from then on; swapping with
  // an empty string releases it.
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
}

LeveledLog& TheLog() {
  static LeveledLog* const log = new LeveledLog();
  return *log;
}

bool Enabled(Level level) { return TheLog().Enabled(level); }

void Write(Level level, const std::source_location& where, std::string message,
           std::vector<Field> fields) {
  TheLog().Log(level, where, message, fields);
}

}  // namespace qm::log
