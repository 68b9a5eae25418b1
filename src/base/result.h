#pragma once

// Errors are values: an operation that can fail returns its result together with an error, and
// the error's text is exactly what the system defines, passed up unchanged to where it is logged.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelkova {

// What kind of failure an error is, beside its text: callers decide by the kind (which status a
// request gets, say), never by matching the text.
enum class ErrorKind {
  Failed,      // anything not named below
  TooLarge,    // the input is over a limit it can never fit
  Overloaded,  // the input would fit, but not beside what is in progress now: try again later
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Failed)
      : message_(std::move(message)), kind_(kind) {}
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

// Empty on success; the error otherwise. Reads like the Go idiom it mirrors:
//   if (auto err = ForwardEvents(rooms, alerts)) { log::Print(err->message()); }
using Status = std::optional<Error>;

// A value or an error. Works with move-only values.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The error as a Status: empty when a value is held.
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zelkova
