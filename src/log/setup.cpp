/*
 * Configures a leveled log at start-up. SetupFileLog parses the size limit and builds the rotator,
 * then Init installs caller reporting, the file formatter and the output. SelectLevel runs last,
 * so its warnings about an unknown level already reach the new output.
 */
#include "log/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "log/byte_size.h"
#include "log/file_rotator.h"
#include "log/formatter.h"
#include "log/leveled_log.h"
#include "log/text_formatter.h"
#include "text/unicode_case.h"

namespace qm::log {
namespace {

// Compares the lower-cased text, which is also what the warning quotes. "error" is not an accepted
// name and takes the default path too.
void SelectLevel(LeveledLog& log, std::string_view text) {
  const std::string level = ToLowerUnicode(text);
  if (level == "info") return log.SetThreshold(Level::kInfo);
  if (level == "warn") return log.SetThreshold(Level::kWarn);
  if (level == "debug") return log.SetThreshold(Level::kDebug);
  // Set before the two warnings, because a stricter threshold still in force, such as error, would
  // drop them.
  log.SetThreshold(Level::kWarn);
  log.Log(Level::kWarn, SourceLocation::current(),
          fmt::format("unknown log level: {}, use default level: warn", level));
  log.Log(Level::kWarn, SourceLocation::current(), "support level is [debug,info,warn]");
}

}  // namespace

void Init(LeveledLog& log, std::shared_ptr<Writer> rotator, std::string_view level) {
  if (rotator != nullptr) {
    log.SetReportCaller(true);
    log.SetFormatter(std::make_unique<Formatter>());
    log.SetOutput(std::move(rotator));
  }
  SelectLevel(log, level);
}

void Init(std::shared_ptr<Writer> rotator, std::string_view level) {
  Init(TheLog(), std::move(rotator), level);
}

void InitDefaultLog() {
  Init(nullptr, "info");
  // Init with a null rotator changes the threshold alone, so the formatter is installed
  // separately.
  TheLog().SetFormatter(std::make_unique<TextFormatter>());
}

qm::Error SetupFileLog(const Config& config) {
  const qm::Result<std::uint64_t> size = parseByteSize(config.MaxSize);
  if (!size.ok()) {
    // Init has not run yet, so this message goes to the output already in use.
    Error("Parsing log size failed: {}", size.error().message());
    return size.error();
  }
  // The rotator's limit is signed; a larger size means "never by size", not a negative limit.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto limit = static_cast<std::int64_t>(std::min(size.value(), kMaxLimit));
  Init(NewFileRotator(config.LogPath, limit, config.MaxAge), config.Level);
  return {};
}

}  // namespace qm::log
