// Temporary plain implementation; replaced by the real leveled log.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "log/log.h"
#include "log/output.h"
#include "log/setup.h"
#include "log/trace.h"

namespace qm::log {
namespace {
// Level numbers rise with verbosity: at info (4), error (2) and warn (3) pass and debug (5) is
// held back.
std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
std::mutex mu;
}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed); }

// Drops the location and fields and does not test the threshold. The level templates in log.h do
// that before calling; LogOutputText does not, so its text is written at any threshold.
void Write(Level level, const std::source_location&, std::string message, std::vector<Field>) {
  std::lock_guard lock(mu);
  std::string line = fmt::format("level={} msg={}\n", static_cast<int>(level), message);
  (void)!::write(2, line.data(), line.size());
}

void TraceLine(std::string_view message) {
  std::string line(message);
  // An empty message becomes a blank line.
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)!::write(2, line.data(), line.size());
}

void LogOutputText(std::string_view text) {
  (void)!::write(1, text.data(), text.size());
  Write(Level::kInfo, std::source_location::current(), std::string(text));
}

void InitDefaultLog() {}
qm::Error SetupFileLog(const Config&) {
  // The configuration is ignored; success just opens the threshold to debug.
  threshold = static_cast<int>(Level::kDebug);
  return {};
}
}  // namespace qm::log
