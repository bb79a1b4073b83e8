// File: util/checkchange/checkchange.h
//
// `Update` replaces a stored configuration only when the new one differs,
// and reports whether it did. A configuration type T takes part by providing,
// next to it (found by argument-dependent lookup):
//   bool Equal(const T* a, const T* b);          // either may be null
//   std::shared_ptr<T> Clone(const T* v);        // null stays null
#pragma once

#include <concepts>
#include <memory>

namespace halvern::checkchange {

template <typename T>
concept WithEqualAndClone = requires(const T* a, const T* b) {
  { Equal(a, b) } -> std::convertible_to<bool>;
  { Clone(a) } -> std::convertible_to<std::shared_ptr<T>>;
};

// When *stored equals v, returns false and leaves stored alone; otherwise
// stored becomes a copy of v (so later changes to v are not seen) and the
// result is true.
template <WithEqualAndClone T>
bool Update(std::shared_ptr<T>& stored, const T* v) {
  if (Equal(stored.get(), v)) return false;
  stored = Clone(v);
  return true;
}

template <WithEqualAndClone T>
bool Update(std::shared_ptr<T>& stored, const std::shared_ptr<T>& v) {
  return Update(stored, v.get());
}

}  // namespace halvern::checkchange
