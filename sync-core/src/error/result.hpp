/*
 * Holds either a value or an error and leaves it to the caller to test which before reading.
 * Result<T> keeps both in a variant whose index tells them apart; Result<void> keeps an optional
 * error, so a default-constructed one means success. VL_TRY and VL_CHECK do the test and return
 * the error from the enclosing function, whose return type must therefore be constructible from
 * error::Error.
 */
#pragma once
// Result<T>: a value or an error::Error. Engine functions return it; nothing throws across modules.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/error.hpp"

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(error::Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(error::TransportError error) : Result(error::Error(std::move(error))) {}  // NOLINT
  // Lets a function return something T can be built from, such as a string literal for
  // Result<std::string>. The exclusions send T itself and both error types to the constructors
  // above, even if T could be built from an error.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, error::Error> &&
             !std::is_same_v<std::decay_t<U>, error::TransportError>)
  Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(). Under NDEBUG the assert is gone, and std::get throws std::bad_variant_access
  // for the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  // On an expiring Result the value can be moved out instead of copied, which VL_TRY uses to pass
  // on move-only types.
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const error::Error& error() const& { assert(!ok()); return std::get<1>(data_); }
  error::Error&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, error::Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(error::Error error) : error_(std::move(error)) {}  // NOLINT
  Result(error::TransportError error) : error_(error::Error(std::move(error))) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  // Call after ok() has returned false: reading an empty optional is undefined, and NDEBUG removes
  // the assert.
  const error::Error& error() const& { assert(!ok()); return *error_; }
  error::Error&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<error::Error> error_;
};

// Propagation helpers. VL_TRY(expr) evaluates to the value of a Result<T> and returns its error from the
// enclosing function; VL_CHECK(expr) does the same for a Result<void> (or when the value is not needed).
#define VL_TRY(expr)                                            \
  ({                                                            \
    auto vl_try_result_ = (expr);                               \
    if (!vl_try_result_.ok()) return std::move(vl_try_result_).error(); \
    std::move(vl_try_result_).value();                          \
  })

// The do/while (0) makes the macro a single statement, so it also fits under an if without braces.
// `expr` is evaluated once.
#define VL_CHECK(expr)                                          \
  do {                                                          \
    auto vl_check_result_ = (expr);                             \
    if (!vl_check_result_.ok()) return std::move(vl_check_result_).error(); \
  } while (0)
