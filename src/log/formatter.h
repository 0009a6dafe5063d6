// The file form of the leveled log: each entry laid out by a template of placeholders,
// "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n" by default:
//
//   [INFO] 2024-05-01T12:34:56.789+08:00  [/src/server/server.cpp:210]:  Server is running on ...
//
// Each placeholder is replaced at its first occurrence only, in a fixed order (time, message,
// level, caller, fields), so text that a replacement brings in may itself be replaced later;
// with the default layout every placeholder stands before the message, which stays literal.
//
// Thread-safety: Format keeps no state; a Formatter may be shared once configured.
#pragma once

#include <string>

#include "log/entry.h"
#include "log/time_text.h"

namespace qm::log {

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

class Formatter : public LineFormatter {
 public:
  // strftime layout of the time ("%Y-%m-%d %H:%M:%S"); empty means RFC 3339 with nanoseconds.
  std::string TimestampFormat;
  // Layout of the line; empty means kDefaultLogFormat.
  std::string LogFormat;
  // Zone of the line's time and of timestamp fields.
  ZoneLookup zone = LocalZone;

  void Format(const Entry& entry, std::string& out) override;
  std::string Format(const Entry& entry);
};

}  // namespace qm::log
