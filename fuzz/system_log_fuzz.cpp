// Fuzzes ParseSystemLogLine: it must never crash or read past the line, an event's value must be
// one of its label values, an unreadable line must say why, and a user name must not move the
// event: the same text after a ProFTPD head reads the same whatever user name it carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "systemlog/system_log_line.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckLine(const qm::systemlog::SystemLogLine& line) {
  using qm::systemlog::LineKind;
  if (line.kind == LineKind::kEvent) {
    Check(line.value >= 0 &&
          static_cast<std::size_t>(line.value) < EventLabelValues(line.event).size());
  }
  Check((line.kind == LineKind::kUnreadable) == !line.reason.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied, so that a read past the end is one past the input's own allocation.
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckLine(qm::systemlog::ParseSystemLogLine(text));
  // The input as a failed login's user name: whatever it holds, a wrong password is read.
  if (text.find('\n') == std::string::npos) {
    const qm::systemlog::SystemLogLine failed = qm::systemlog::ParseSystemLogLine(
        "2026-12-18 03:39:27,494 vm proftpd[1] 127.0.0.1 (127.0.0.1[127.0.0.1]): USER " + text +
        " (Login failed): Incorrect password");
    CheckLine(failed);
    Check(failed.kind == qm::systemlog::LineKind::kEvent &&
          failed.event == qm::systemlog::Event::kLoginFailure &&
          EventLabelValues(failed.event)[failed.value] == "incorrect_password");
  }
  return 0;
}
