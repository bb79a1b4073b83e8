// File: types/opt/opt.h
//
// Two ways of marking a value as not set:
//   - `Bool`: a tri-state boolean stored as text ("true", "false", or unset as
//     the empty text or "unset"), written to JSON as true, false or null;
//   - `Value<T>`: any value paired with a set flag.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/sprintf.h"

namespace halvern::opt {

class Bool {
 public:
  static constexpr std::string_view kTypeName = "opt.Bool";

  Bool() = default;  // unset
  explicit Bool(std::string text) : s_(std::move(text)) {}

  void Set(bool b) { s_ = b ? "true" : "false"; }
  void Clear() { s_.clear(); }

  // (value, ok): ok only for "true" and "false".
  std::pair<bool, bool> Get() const;
  // True only when set and equal to v; an unset Bool equals neither.
  bool EqualBool(bool v) const;
  // The empty text for "unset", else unchanged, so both unset spellings
  // compare equal.
  Bool Normalized() const { return s_ == "unset" ? Bool() : *this; }

  // null for the empty text and "unset", true or false; any other text fails
  // with "invalid opt.Bool value %q".
  Result<std::string> MarshalJSON() const;
  // Reads raw JSON text: exactly null gives "unset", true and false their
  // states; anything else fails with "invalid opt.Bool value %q" (the raw
  // text quoted) and leaves the Bool unchanged.
  Error UnmarshalJSON(std::string_view raw);

  const std::string& String() const { return s_; }
  friend bool operator==(const Bool&, const Bool&) = default;

 private:
  std::string s_;
};

inline Bool NewBool(bool b) { return Bool(b ? "true" : "false"); }

template <typename T>
class Value {
 public:
  Value() = default;  // unset

  void Set(T v) {
    value_ = std::move(v);
    set_ = true;
  }
  void Clear() {
    value_ = T{};
    set_ = false;
  }
  bool IsSet() const { return set_; }
  // (value, set); the zero T while unset.
  std::pair<T, bool> GetOk() const { return {value_, set_}; }

  // Unset equals unset; set equals set when the values are equal, by T's own
  // Equal when it has one, else by ==. Values with neither never compare
  // equal.
  bool Equal(const Value& other) const {
    if (set_ != other.set_) return false;
    if (!set_) return true;
    if constexpr (requires(const T& a, const T& b) {
                    { a.Equal(b) } -> std::convertible_to<bool>;
                  }) {
      return value_.Equal(other.value_);
    } else if constexpr (std::equality_comparable<T>) {
      return value_ == other.value_;
    } else {
      return false;
    }
  }

  // The value's text form when set, else "(empty[<type name>])".
  std::string String() const {
    if (!set_) return "(empty[" + TypeName<T>() + "])";
    return Sprintf("%v", value_);
  }

 private:
  T value_{};
  bool set_ = false;
};

template <typename T>
Value<T> ValueOf(T v) {
  Value<T> o;
  o.Set(std::move(v));
  return o;
}

}  // namespace halvern::opt
