// Error values: functions that can fail return an Error (empty on success)
// or a Result<T>. No exception crosses a component boundary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace svc {

// Error is an optional error text. A default-constructed Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

  // A new error made of a fixed message and this error's text, e.g.
  // Wrap("读取配置错误,") gives "读取配置错误,<text>".
  Error Wrap(const std::string& prefix) const { return Error(prefix + text_); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  bool set_ = false;
};

// Result holds either a value or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}      // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return std::get<T>(v_); }
  const T& operator*() const& { return std::get<T>(v_); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace svc
