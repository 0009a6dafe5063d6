/*
 * Builds a line by copying the template and substituting placeholders one after another, then
 * appends it to the caller's buffer, whose earlier content stays.
 */
#include "log/formatter.h"

#include <fmt/format.h>

#include "log/field_text.h"
#include "log/level.h"

namespace qm::log {
namespace {

// Replaces the first occurrence of placeholder in text, if any.
void ReplaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

void Formatter::Format(const Entry& entry, std::string& out) {
  const CivilTime time = ToCivil(entry.time, zone);
  std::string line = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  ReplaceFirst(
      line, "%time%",
      TimestampFormat.empty() ? FormatRfc3339Nano(time) : FormatStrftime(time, TimestampFormat));
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", LevelUpperText(entry.level));
  if (entry.caller.has_value()) {
    ReplaceFirst(line, "%lineno%", fmt::format("{}", entry.caller->line));
    ReplaceFirst(line, "%filename%", entry.caller->file);
  } else {
    // The brackets and colon go with the placeholders, so no empty "[:]" is left; only this exact
    // sequence in the layout is removed.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const Field& field : entry.fields) {
    if (!IsFileFormKind(field.value)) continue;
    // Each field puts the placeholder back behind itself, so the next one lands after it: a=1 then
    // b=2 gives "a=1 b=2 " once the last placeholder is cleared.
    ReplaceFirst(line, "%extends%",
                 fmt::format("{}={} %extends%", field.name, FieldText(field.value, zone)));
  }
  ReplaceFirst(line, "%extends%", "");
  out += line;
}

std::string Formatter::Format(const Entry& entry) {
  std::string line;
  Format(entry, line);
  return line;
}

}  // namespace qm::log
