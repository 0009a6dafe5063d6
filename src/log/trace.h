// The trace log: plain lines on standard error with a local date-and-time prefix
// ("2024/05/01 12:34:56 "), no levels and no filtering; a newline is added unless the message
// ends with one, and control characters and invalid UTF-8 in a message are written escaped.
// Write failures are ignored.
//
// Thread-safety: one lock around each line's single write.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace qm::log {

void TraceLine(std::string_view message);

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  TraceLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qm::log
