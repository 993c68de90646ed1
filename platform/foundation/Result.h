#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "platform/foundation/Error.h"

namespace platform {

// A value or the Error that prevented it. (std::expected would do, but clang 14,
// which builds the fuzz targets, cannot compile libstdc++ 12's <expected>.)
struct Failure {
  Error error;
};
inline Failure fail(Error error) { return Failure{std::move(error)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit by design: a function returning Result<T> returns a T or fail(...).
  Result(T value)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure)  // NOLINT(google-explicit-constructor)
      : error_(std::move(failure.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// For code that reports failures as exceptions (coroutines): the value, or the
// error thrown as an ErrorException.
template <class T>
T orThrow(Result<T> result) {
  if (!result) throw ErrorException(result.error());
  return std::move(result).value();
}
inline void orThrow(Result<void> result) {
  if (!result) throw ErrorException(result.error());
}

}  // namespace platform
