/*
 * Counts released against consumed bytes under one mutex; each change that could end a wait
 * signals all waiters.
 */
#include "halvern/bridge/desktest/stream_gate.h"

#include <chrono>

#include "net/netio/conn.h"

namespace halvern::desktest {

void StreamGate::Release(size_t n) {
  MutexLock l(mu_);
  released_ += n;
  cv_.SignalAll();
}

void StreamGate::Finish() {
  MutexLock l(mu_);
  finished_ = true;
  cv_.SignalAll();
}

Result<size_t> StreamGate::Await() {
  MutexLock l(mu_);
  for (;;) {
    if (closed_) return netio::ErrClosed();
    // Released bytes come before the end: with 500 released, 200 consumed and the end arrived,
    // this returns 300, and 0 only after those are consumed.
    if (released_ > consumed_) return static_cast<size_t>(released_ - consumed_);
    if (finished_) return size_t{0};
    if (deadline_.IsZero()) {
      cv_.Wait(mu_);
      continue;
    }
    const Duration left = deadline_.Sub(Time::Now());
    // The time left is worked out again after each wake-up, so a moved deadline takes effect.
    if (left <= Duration::zero()) return netio::ErrTimeout();
    (void)cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + left);
  }
}

void StreamGate::Consumed(size_t n) {
  MutexLock l(mu_);
  consumed_ += n;
}

void StreamGate::SetDeadline(Time t) {
  MutexLock l(mu_);
  deadline_ = t;
  cv_.SignalAll();
}

void StreamGate::Close() {
  MutexLock l(mu_);
  closed_ = true;
  cv_.SignalAll();
}

}  // namespace halvern::desktest
