// File: runtime/waitgroup.h
//
// `WaitGroup`: counts outstanding work; `Wait` blocks until the count is zero.
// A negative count is a programming error and aborts.
//
// An owner that stops for good (a `Close`) uses the closing form: work is
// counted with `TryAdd`, which refuses once `Close` was called, so nothing
// starts after the owner's final wait and outlives it.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace halvern {

class WaitGroup {
 public:
  void Add(int64_t delta) HV_EXCLUDES(mu_);
  void Done() { Add(-1); }
  void Wait() HV_EXCLUDES(mu_) { WaitForOthers(0); }

  // Counts one more piece of work; false, counting nothing, once Close was
  // called.
  [[nodiscard]] bool TryAdd() HV_EXCLUDES(mu_);
  // Every later TryAdd refuses; work already counted goes on.
  void Close() HV_EXCLUDES(mu_);
  // Waits until only the `own` pieces of work that the caller itself holds
  // are left: a piece of work that must wait for its siblings passes 1.
  void WaitForOthers(int64_t own) HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t n_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern
