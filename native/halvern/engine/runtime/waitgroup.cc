#include "runtime/waitgroup.h"

#include "base/check.h"

namespace halvern {

void WaitGroup::Add(int64_t delta) {
  MutexLock lk(mu_);
  n_ += delta;
  HV_CHECK(n_ >= 0, "sync: negative WaitGroup counter");
  // Waiters may wait for different counts: each checks its own.
  if (delta < 0) cv_.SignalAll();
}

bool WaitGroup::TryAdd() {
  MutexLock lk(mu_);
  if (closed_) return false;
  n_++;
  return true;
}

void WaitGroup::Close() {
  MutexLock lk(mu_);
  closed_ = true;
}

void WaitGroup::WaitForOthers(int64_t own) {
  MutexLock lk(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return n_ <= own; });
}

}  // namespace halvern
