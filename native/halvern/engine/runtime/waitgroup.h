// File: runtime/waitgroup.h
//
// `WaitGroup`: counts outstanding work; `Wait` blocks until the count is zero.
// A negative count is a programming error and aborts.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace halvern {

class WaitGroup {
 public:
  void Add(int64_t delta) HV_EXCLUDES(mu_);
  void Done() { Add(-1); }
  void Wait() HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t n_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern
