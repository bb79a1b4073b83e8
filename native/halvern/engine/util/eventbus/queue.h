// File: util/eventbus/queue.h
//
// `Queue<T>`: the first-in-first-out list the router and the delivery tasks
// keep their waiting events in. It reuses its storage: a bounded queue slides
// its waiting elements to the front when the storage is used up, and any
// queue starts over at the front once it runs empty. Not synchronised; one
// task owns each queue.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/check.h"

namespace halvern::eventbus {

template <typename T>
class Queue {
 public:
  // capacity 0: no bound.
  explicit Queue(size_t capacity) : capacity_(capacity) {
    if (capacity_ != 0) vals_.reserve(capacity_);
  }

  size_t Len() const { return vals_.size() - start_; }
  bool Empty() const { return start_ == vals_.size(); }
  bool Full() const { return capacity_ != 0 && Len() == capacity_; }

  // The oldest element; a default-constructed one when empty.
  const T& Peek() const {
    static const T kZero{};
    return Empty() ? kZero : vals_[start_];
  }

  // Callers check Full first; adding to a full queue aborts.
  void Add(T v) {
    if (capacity_ != 0 && vals_.size() >= capacity_) {
      if (start_ == 0) Fatal("Add on a full queue");
      const size_t n = Len();
      for (size_t i = 0; i < n; ++i) vals_[i] = std::move(vals_[start_ + i]);
      vals_.resize(n);
      start_ = 0;
    }
    vals_.push_back(std::move(v));
  }

  void Drop() {
    if (Empty()) return;
    vals_[start_] = T{};
    if (++start_ == vals_.size()) {
      vals_.clear();
      start_ = 0;
    }
  }

  // A copy of the waiting elements, oldest first.
  std::vector<T> Snapshot() const { return std::vector<T>(vals_.begin() + start_, vals_.end()); }

 private:
  const size_t capacity_;
  std::vector<T> vals_;
  size_t start_ = 0;
};

}  // namespace halvern::eventbus
