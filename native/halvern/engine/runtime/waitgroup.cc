#include "runtime/waitgroup.h"

#include "base/check.h"

namespace halvern {

void WaitGroup::Add(int64_t delta) {
  MutexLock lk(mu_);
  n_ += delta;
  HV_CHECK(n_ >= 0, "sync: negative WaitGroup counter");
  if (n_ == 0) cv_.SignalAll();
}

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return n_ == 0; });
}

}  // namespace halvern
