// File: runtime/callback_pool.h
//
// `CallbackPool` runs submitted functions on a few shared tasks, so that work
// started often (timer callbacks) does not start a thread each time.
//
// A function never runs on the task that submits it, so it may take locks the
// submitter held. When every worker is busy, Submit starts another, up to
// `max_workers`; beyond that, functions wait in order for a worker to come
// free. A function that blocks therefore holds one worker, not the pool; but
// `max_workers` functions that block on each other can stall it, so work that
// waits for long belongs on a task of its own. A worker with nothing to do for
// `idle_timeout` ends, unless it is one of the first `min_workers`: those stay
// once started, so that work keeps running when no thread can be had.
//
// Close (and the destructor) runs what is already queued, then joins every
// worker; functions submitted once Close has returned, and those queued when
// no worker was there to run them, are dropped unrun. Neither may be called
// from a pool function.
//
// TrySubmit is for work that others ask for (a connection to serve): when the
// function needs a worker that cannot start, or the pool is closed, it is
// dropped and the caller told, so that it refuses the work. Submit never
// fails: such a function stays queued for a busy worker to take, or, with no
// worker at all, for the next one a later submit starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "runtime/task.h"

namespace halvern {

class CallbackPool {
 public:
  struct Options {
    std::string name;  // task name of the workers
    size_t max_workers = 1;
    Duration idle_timeout = 10 * kSecond;
    size_t min_workers = 0;  // kept once started, however idle
  };

  explicit CallbackPool(Options opts);

  // A pool that lives until the process ends and is never closed. At exit
  // its retired workers are joined and the idle ones stop retiring, as one
  // that ended after that would be left ended but unjoined.
  static CallbackPool& ForProcess(Options opts);
  ~CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  Error TrySubmit(std::function<void()> fn) HV_EXCLUDES(mu_);
  void Submit(std::function<void()> fn) HV_EXCLUDES(mu_);
  void Close() HV_EXCLUDES(mu_);

  // Workers that have started and not yet ended (a snapshot, for tests).
  size_t Workers() HV_EXCLUDES(mu_);

  // Joins the workers that retired when idle; Submit and Close do it too.
  void JoinRetired() HV_EXCLUDES(mu_);

 private:
  void JoinRetiredAtExit() HV_EXCLUDES(mu_);

  using WorkerList = std::list<Task>;

  // Queues fn, starting a worker for it if need be; `may_wait` says whether
  // it may wait for a worker to come when no new one starts.
  Error Enqueue(std::function<void()> fn, bool may_wait) HV_EXCLUDES(mu_);
  void Work(WorkerList::iterator self) HV_EXCLUDES(mu_);

  const Options opts_;
  Mutex mu_;
  CondVar work_cv_;  // a function was queued, or the pool is stopping
  CondVar gone_cv_;  // a worker ended
  std::deque<std::function<void()>> queue_ HV_GUARDED_BY(mu_);
  WorkerList live_ HV_GUARDED_BY(mu_);
  WorkerList retired_ HV_GUARDED_BY(mu_);  // ended, not yet joined
  size_t idle_ HV_GUARDED_BY(mu_) = 0;
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  bool exiting_ HV_GUARDED_BY(mu_) = false;  // idle workers no longer retire
};

// The most workers the timer pool starts: enough for a few callbacks that
// block while the rest keep firing.
inline constexpr size_t kTimerPoolWorkers = 32;

// The process-wide pool for timer callbacks; never destroyed. It keeps one
// worker once started, so that timers go on firing under a thread cap.
CallbackPool& TimerCallbackPool();

}  // namespace halvern
