#include "log/trace.h"

#include <unistd.h>

#include <mutex>

#include "log/trace_line.h"
#include "log/writer.h"
#include "text/text.h"

namespace qm::log {
namespace {

// A very large report still leaves in a few writes, and its lines never hold more than this.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

std::mutex& TraceMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

void WriteLocked(std::string_view bytes) {
  std::lock_guard lock(TraceMutex());
  int ignored = 0;
  WriteAll(STDERR_FILENO, bytes, ignored);
}

// Printable ASCII needs no escape: the common case skips EscapeControls and its copy.
bool IsPlainAscii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

void AppendMessage(std::string& out, std::string_view message) {
  // Messages carry text from outside (a report's user and file names): one message is one line,
  // and nothing in it may steer the terminal it is read on.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (IsPlainAscii(message)) {
    out += message;
  } else {
    out += EscapeControls(message);
  }
  out += '\n';
}

}  // namespace

std::string FormatTraceLine(Timestamp now, ZoneLookup zone, std::string_view message) {
  std::string line = FormatTracePrefix(ToCivil(now, zone));
  AppendMessage(line, message);
  return line;
}

void TraceLine(std::string_view message) {
  WriteLocked(FormatTraceLine(std::chrono::system_clock::now(), LocalZone, message));
}

void TraceBatch::Append(std::string_view message) {
  if (prefix_.empty())
    prefix_ = FormatTracePrefix(ToCivil(std::chrono::system_clock::now(), LocalZone));
  lines_ += prefix_;
  AppendMessage(lines_, message);
  if (lines_.size() >= kBatchBytes) Flush();
}

void TraceBatch::Flush() {
  if (lines_.empty()) return;
  WriteLocked(lines_);
  lines_.clear();
}

}  // namespace qm::log
