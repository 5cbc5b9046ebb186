#pragma once
// Errors as values: a message, an optional operating-system code and an optional cause.
// Only the outermost message is ever shown to a user or a client; causes are kept for
// diagnostics (chain()).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tesk {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: the system's text for `code` followed by the number,
  // for example "No such file or directory (os error 2)".
  static Error os(int code);
  // The error of the last failed system call (reads errno).
  static Error last_os();
  // A rejected argument, for example a path with a NUL byte.
  static Error invalid_input(std::string message) { return Error(std::move(message)); }

  // The text shown to users and clients.
  [[nodiscard]] const std::string& message() const { return message_; }
  // errno of an operating-system error, 0 otherwise.
  [[nodiscard]] int os_code() const { return os_code_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // The message and every cause, joined by ": ", for logs and test failures.
  [[nodiscard]] std::string chain() const;

  // Wraps this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }

 private:
  std::string message_;
  int os_code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tesk
