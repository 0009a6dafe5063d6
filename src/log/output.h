// Console notices: a text written to standard output unchanged (no newline added, write failures
// ignored) and the same text logged at info level on the leveled log.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace qm::log {

void LogOutputText(std::string_view text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  LogOutputText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qm::log
