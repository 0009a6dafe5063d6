// The leveled log: one process-wide log with the levels error, warn, info and debug.
//
// Every call records its caller's file and line. An entry below the threshold is dropped after
// one atomic read, before its message is formatted. Messages use fmt syntax ("{}").
//
// Thread-safety: every function here may be called from any thread; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::log {

enum class Level : std::int32_t { kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

// A typed field value. Only text, timestamps, booleans and integers appear in the file form;
// any other kind (an error object, for instance) is carried as OtherValue and skipped there.
struct OtherValue {
  std::string text;
};
using Timestamp = std::chrono::system_clock::time_point;
using FieldValue = std::variant<std::string, Timestamp, bool, std::int64_t, OtherValue>;
struct Field {
  std::string name;
  FieldValue value;
};

// A format string together with the location of the call that wrote it.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,  // NOLINT: implicit by design
                     std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// Whether an entry of this level passes the current threshold (one atomic read).
bool Enabled(Level level);

// Writes one entry whose message is already expanded. Prefer the level functions below.
void Write(Level level, const std::source_location& where, std::string message,
           std::vector<Field> fields = {});

template <typename... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kError))
    Write(Level::kError, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kWarn))
    Write(Level::kWarn, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo))
    Write(Level::kInfo, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}
template <typename... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kDebug))
    Write(Level::kDebug, f.location, fmt::format(f.format, std::forward<Args>(args)...));
}

// An error entry with fields, as the health check writes them.
inline void ErrorWithFields(std::vector<Field> fields, FormatAt<> f) {
  if (Enabled(Level::kError))
    Write(Level::kError, f.location, fmt::format(f.format), std::move(fields));
}

}  // namespace qm::log
