// Error values and results. Operations report failure by returning an Error, never by throwing
// across a module boundary.
//
// Thread-safety: an Error is immutable once made and may be copied and read from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace qm {

// An error value: empty when there is no error, otherwise a message. Copies share one identity,
// so a fixed error made once (a sentinel) can be recognised with ==.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : rep_(std::make_shared<const std::string>(std::move(message))) {}

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when there is an error
  const std::string& message() const {
    static const std::string kNone;
    return rep_ ? *rep_ : kNone;
  }
  // Identity, not text: two errors made separately with the same text differ.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

// A value or an error; exactly one of the two is present.
template <typename T>
class Result {
 public:
  Result(T value) : rep_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : rep_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(rep_); }
  const T& value() const& { return std::get<T>(rep_); }
  T& value() & { return std::get<T>(rep_); }
  T&& value() && { return std::get<T>(std::move(rep_)); }
  const Error& error() const& {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(rep_);
  }

 private:
  std::variant<T, Error> rep_;
};

}  // namespace qm
