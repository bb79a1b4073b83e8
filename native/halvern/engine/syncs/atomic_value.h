// File: syncs/atomic_value.h
//
// `AtomicValue<T>`: a cell that any number of tasks read and write at once.
// Every write publishes a fresh immutable box, so a reader sees a whole old or
// a whole new value, never a mix, even for a T wider than a machine word. The
// box also tells "never written" from "written with the zero value": after
// `Store` of a null function the cell counts as set.
//
// The cell starts empty and, once written, is never empty again.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace halvern::syncs {

template <typename T>
class AtomicValue {
 public:
  AtomicValue() = default;
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  // The value, or the zero T when the cell was never written.
  T Load() const {
    auto b = box();
    return b ? *b : T{};
  }

  // The value and true, or the zero T and false when never written.
  std::pair<T, bool> LoadOk() const {
    auto b = box();
    if (!b) return {T{}, false};
    return {*b, true};
  }

  void Store(T v) {
    auto b = std::make_shared<const T>(std::move(v));
    MutexLock lk(mu_);
    box_.swap(b);
  }

  // Stores v and returns the value it replaced (the zero T when empty).
  T Swap(T v) {
    auto b = std::make_shared<const T>(std::move(v));
    {
      MutexLock lk(mu_);
      box_.swap(b);
    }
    return b ? *b : T{};
  }

  // Stores new_value when the cell holds a value equal to old_value, or when
  // it is empty and old_value is the zero T. Reports whether it stored.
  bool CompareAndSwap(const T& old_value, T new_value) {
    auto b = std::make_shared<const T>(std::move(new_value));
    MutexLock lk(mu_);
    if (box_ ? !(*box_ == old_value) : !(old_value == T{})) return false;
    box_.swap(b);
    return true;
  }

 private:
  std::shared_ptr<const T> box() const {
    MutexLock lk(mu_);
    return box_;
  }

  // Held only to copy or swap the box pointer, never while a T is copied.
  mutable Mutex mu_;
  std::shared_ptr<const T> box_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::syncs
