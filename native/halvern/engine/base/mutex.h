// File: base/mutex.h
//
// `Mutex` records which thread holds it, so "is it held?" is a defined
// question (a try-lock by the holder of a std::mutex is undefined behaviour).
// `RWMutex` is a reader-writer lock. Both are Clang capabilities; use
// `MutexLock`, `ReaderLock` and `WriterLock` for scoped locking, and `CondVar`
// to wait on a `Mutex`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace halvern {

class HV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() HV_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() HV_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() HV_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Whether some thread holds the mutex (a snapshot).
  bool IsLocked() const { return owner_.load(std::memory_order_relaxed) != std::thread::id(); }
  // Whether the calling thread holds it.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // Tells the analysis the caller holds the lock (checked in debug builds).
  void AssertHeld() const HV_ASSERT_CAPABILITY(this);

 private:
  friend class CondVar;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

class HV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) HV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() HV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits on a Mutex that the caller holds.
class CondVar {
 public:
  void Wait(Mutex& mu) HV_REQUIRES(mu);
  // Returns false on timeout.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) HV_REQUIRES(mu);
  // The predicate runs with mu held; the analysis cannot see through the
  // template, so it is not checked here.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) HV_REQUIRES(mu) HV_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) Wait(mu);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class HV_CAPABILITY("mutex") RWMutex {
 public:
  void lock() HV_ACQUIRE() { mu_.lock(); }
  void unlock() HV_RELEASE() { mu_.unlock(); }
  void lock_shared() HV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() HV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class HV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWMutex& mu) HV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() HV_RELEASE() { mu_.unlock(); }

 private:
  RWMutex& mu_;
};

class HV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWMutex& mu) HV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() HV_RELEASE() { mu_.unlock_shared(); }

 private:
  RWMutex& mu_;
};

}  // namespace halvern
