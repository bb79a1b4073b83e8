// File: base/result.h
//
// `Result<T>`: a value or an error, the return type of fallible operations.
// Functions that return no value on success return a plain `Error`.
//
//   Result<int> r = Parse(s);
//   if (!r.ok()) return r.error();
//   int v = *r;
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/error.h"

namespace halvern {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error directly");

 public:
  // A default Result holds a default T; handy for out-parameters in tests.
  Result() : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(implicit)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  template <typename U,
            std::enable_if_t<std::is_convertible_v<U&&, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT(implicit)
  // Constructing from a nil Error is a programming error.
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {  // NOLINT(implicit)
    HV_CHECK(std::get<1>(v_), "Result constructed from a nil Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; nil when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & {
    HV_CHECK(ok(), "Result::value on error: " + std::get<1>(v_).Message());
    return std::get<0>(v_);
  }
  const T& value() const& {
    HV_CHECK(ok(), "Result::value on error: " + std::get<1>(v_).Message());
    return std::get<0>(v_);
  }
  T&& value() && {
    HV_CHECK(ok(), "Result::value on error: " + std::get<1>(v_).Message());
    return std::get<0>(std::move(v_));
  }
  T value_or(T def) const { return ok() ? std::get<0>(v_) : std::move(def); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace halvern

// Returns the error of a fallible expression from the enclosing function.
#define HV_RETURN_IF_ERROR(expr)                 \
  do {                                           \
    ::halvern::Error hv_err_ = (expr);           \
    if (hv_err_) return hv_err_;                 \
  } while (0)

#define HV_CONCAT_INNER(a, b) a##b
#define HV_CONCAT(a, b) HV_CONCAT_INNER(a, b)
// Declares `lhs` from a Result, returning its error from the enclosing function.
#define HV_ASSIGN_OR_RETURN(lhs, expr) HV_ASSIGN_OR_RETURN_IMPL(HV_CONCAT(hv_res_, __LINE__), lhs, expr)
#define HV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
