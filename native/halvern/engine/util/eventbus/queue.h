// File: util/eventbus/queue.h
//
// `Queue<T>`: the first-in-first-out list the router and the delivery tasks
// keep their waiting events in, a ring of slots. A bounded queue allocates
// its slots once. An unbounded one doubles its ring when full and halves it
// when no more than a quarter is in use, so its memory follows what is
// waiting, also when it never runs empty (a subscriber that always lags by
// one event). Not synchronised; one task owns each queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/check.h"

namespace halvern::eventbus {

template <typename T>
class Queue {
 public:
  // capacity 0: no bound.
  explicit Queue(size_t capacity) : bound_(capacity), slots_(capacity) {}

  size_t Len() const { return len_; }
  bool Empty() const { return len_ == 0; }
  bool Full() const { return bound_ != 0 && len_ == bound_; }
  // Slots held, waiting or free: what the queue's storage costs.
  size_t SlotCount() const { return slots_.size(); }

  // The oldest element; a default-constructed one when empty.
  const T& Peek() const {
    static const T kZero{};
    return Empty() ? kZero : slots_[head_];
  }

  // Callers check Full first; adding to a full queue aborts.
  void Add(T v) {
    if (Full()) Fatal("Add on a full queue");
    if (len_ == slots_.size()) Resize(std::max(kMinSlots, 2 * slots_.size()));
    slots_[Index(len_)] = std::move(v);
    ++len_;
  }

  void Drop() {
    if (Empty()) return;
    slots_[head_] = T{};
    head_ = Index(1);
    --len_;
    if (bound_ == 0 && slots_.size() > kMinSlots && len_ <= slots_.size() / 4) Resize(slots_.size() / 2);
  }

  // A copy of the waiting elements, oldest first.
  std::vector<T> Snapshot() const {
    std::vector<T> out;
    out.reserve(len_);
    for (size_t i = 0; i < len_; ++i) out.push_back(slots_[Index(i)]);
    return out;
  }

 private:
  // The smallest ring an unbounded queue keeps once it has been used.
  static constexpr size_t kMinSlots = 16;

  size_t Index(size_t i) const { return (head_ + i) % slots_.size(); }

  // Moves the waiting elements, in order, to the front of a ring of n slots.
  void Resize(size_t n) {
    std::vector<T> next(n);
    for (size_t i = 0; i < len_; ++i) next[i] = std::move(slots_[Index(i)]);
    slots_.swap(next);
    head_ = 0;
  }

  const size_t bound_;
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace halvern::eventbus
