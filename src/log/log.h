// The leveled log: one process-wide log with the levels error, warn, info and debug.
//
// Every call records its caller's file and line. An entry below the threshold is dropped after
// one atomic read, before its message is formatted. Messages use fmt syntax ("{}").
//
// Thread-safety: every function here may be called from any thread; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>
#include <version>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace qm::log {

// The position of a call in the source. std::source_location where the library provides it;
// clang 14 with this standard library lacks it, so the same two members are built from the
// compiler's __builtin_FILE and __builtin_LINE, which also name the calling site when used as
// default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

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
                     SourceLocation where = SourceLocation::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  SourceLocation location;
};

namespace detail {
// The process-wide threshold, a level as a 32-bit value; constant-initialised to info.
extern std::atomic<std::int32_t> threshold;
}  // namespace detail

// Whether an entry of this level passes the current threshold (one atomic read).
inline bool Enabled(Level level) {
  return static_cast<std::int32_t>(level) <= detail::threshold.load(std::memory_order_relaxed);
}

// Writes one entry whose message is already expanded. Prefer the level functions below.
void Write(Level level, const SourceLocation& where, std::string message,
           std::vector<Field> fields = {});

namespace detail {
// The path of an entry that passed the threshold, kept out of line so that a call below the
// threshold costs only the inlined check at its call site.
template <typename... Args>
[[gnu::noinline]] void Emit(Level level, const SourceLocation& where,
                            fmt::format_string<Args...> format, Args&&... args) {
  Write(level, where, fmt::vformat(format, fmt::make_format_args(args...)));
}
}  // namespace detail

template <typename... Args>
inline void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kError))
    detail::Emit<Args...>(Level::kError, f.location, f.format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kWarn))
    detail::Emit<Args...>(Level::kWarn, f.location, f.format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kInfo))
    detail::Emit<Args...>(Level::kInfo, f.location, f.format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(Level::kDebug))
    detail::Emit<Args...>(Level::kDebug, f.location, f.format, std::forward<Args>(args)...);
}

// An error entry with fields, as the health check writes them.
inline void ErrorWithFields(std::vector<Field> fields, FormatAt<> f) {
  if (Enabled(Level::kError))
    Write(Level::kError, f.location, fmt::format(f.format), std::move(fields));
}

}  // namespace qm::log
