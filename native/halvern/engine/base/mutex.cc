/*
 * Implements CondVar's waits, keeping the Mutex's recorded owner in step as the lock is given up
 * and retaken.
 */
#include "base/mutex.h"

#include "base/check.h"

namespace halvern {

void Mutex::AssertHeld() const { HV_DCHECK(HeldByCurrentThread(), "mutex is not held by this thread"); }

void CondVar::Wait(Mutex& mu) {
  std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  cv_.wait(lk);
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Without this, lk's destructor would unlock the mutex that the caller still holds.
  lk.release();
}

bool CondVar::WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  // True may also mean a spurious wakeup, so callers recheck their condition.
  const bool ok = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lk.release();
  return ok;
}

}  // namespace halvern
