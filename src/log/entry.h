// A log entry as the line formatters see it, and the formatter interface.
//
// Thread-safety: an Entry is a view of data owned by the logging call; a LineFormatter is called
// under the leveled log's lock, one entry at a time, and may keep state (the start-up form's
// terminal test) without locks of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"

namespace qm::log {

// The source position of the statement that called the leveled log.
struct Caller {
  std::string_view file;  // full path as recorded at build time
  std::uint_least32_t line = 0;
};

struct Entry {
  Timestamp time;  // taken when the entry was logged
  Level level = Level::kInfo;
  std::string_view message;       // already expanded
  std::optional<Caller> caller;   // present only while caller reporting is on
  std::span<const Field> fields;  // names are unique within an entry
};

// Turns an entry into the bytes of one line. Formatting never fails.
class LineFormatter {
 public:
  virtual ~LineFormatter() = default;
  // Appends the line to out.
  virtual void Format(const Entry& entry, std::string& out) = 0;
};

}  // namespace qm::log
