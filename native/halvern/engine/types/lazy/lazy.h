// File: types/lazy/lazy.h
//
// `SyncValue<T>` computes a value the first time somebody asks for it and
// hands the same value to every later caller, from any task. `DeferredInit`
// runs a list of initialisers once, before the part that depends on them
// proceeds. Both are usable as zero records (package-level variables or
// fields of long-lived objects).
//
// The creating function runs at most once, even when it fails: an error (or
// an exception escaping it) is stored and returned to every later caller; it
// is never retried. Callers arriving during the first run wait for it. A
// creating function must not ask the same record for its value.
//
// After the first computation a read is one atomic load, no lock.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace halvern::lazy {

// The stored error of a creating function or initialiser that threw.
Error ErrorFromException(const std::exception_ptr& e);

template <typename T>
class SyncValue {
 public:
  SyncValue() = default;
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  // The value, computed by create() (returning T) on the first call. If
  // create threw, every call rethrows that exception; it is not run again.
  // Each record is used with one creating function; later ones are ignored.
  template <typename F>
  const T& Get(F&& create) {
    if (!done_.load(std::memory_order_acquire)) {
      Compute([&] {
        v_ = create();
        return Error();
      });
    }
    if (exception_) std::rethrow_exception(exception_);
    return v_;
  }

  // The value or the error of create() (returning halvern::Result<T>) from
  // the first call; a failure is stored and returned by every later call
  // without running create again.
  template <typename F>
  Result<T> GetErr(F&& create) {
    if (!done_.load(std::memory_order_acquire)) {
      Compute([&] {
        Result<T> r = create();
        if (!r.ok()) return r.error();
        v_ = std::move(r).value();
        return Error();
      });
    }
    if (err_) return err_;
    return v_;
  }

 private:
  template <typename F>
  void Compute(F&& f) HV_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    try {
      err_ = f();
    } catch (...) {
      exception_ = std::current_exception();
      err_ = ErrorFromException(exception_);
    }
    done_.store(true, std::memory_order_release);
  }

  std::atomic<bool> done_{false};
  Mutex mu_;
  // Written once under mu_ before done_ is published; read-only afterwards.
  T v_{};
  Error err_;
  std::exception_ptr exception_;
};

class DeferredInit {
 public:
  DeferredInit() = default;
  DeferredInit(const DeferredInit&) = delete;
  DeferredInit& operator=(const DeferredInit&) = delete;

  // Adds initialisers, run in the order added by the first Do.
  void Funcs(std::vector<std::function<Error()>> fns) HV_EXCLUDES(mu_);

  // The stored outcome; on the first call, runs the initialisers until the
  // first one fails (its error is the outcome) and stores the outcome.
  Error Do() HV_EXCLUDES(mu_);

 private:
  std::atomic<bool> done_{false};
  Mutex mu_;
  std::vector<std::function<Error()>> funcs_ HV_GUARDED_BY(mu_);
  Error err_;  // written once under mu_ before done_ is published
};

}  // namespace halvern::lazy
