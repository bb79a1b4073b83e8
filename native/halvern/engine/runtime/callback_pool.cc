#include "runtime/callback_pool.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/check.h"

namespace halvern {

CallbackPool::CallbackPool(Options opts) : opts_(std::move(opts)) {
  HV_CHECK(opts_.max_workers > 0, "CallbackPool needs at least one worker");
  HV_CHECK(opts_.min_workers <= opts_.max_workers, "CallbackPool keeps more workers than it may start");
}

CallbackPool::~CallbackPool() { Close(); }

void CallbackPool::Close() {
  // What was queued with no worker to run it; destroyed without mu_ held.
  std::deque<std::function<void()>> unrun;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    work_cv_.SignalAll();
    gone_cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return live_.empty(); });
    unrun.swap(queue_);
  }
  JoinRetired();
}

Error CallbackPool::TrySubmit(std::function<void()> fn) { return Enqueue(std::move(fn), false); }

void CallbackPool::Submit(std::function<void()> fn) { (void)Enqueue(std::move(fn), true); }

Error CallbackPool::Enqueue(std::function<void()> fn, bool may_wait) {
  HV_CHECK(static_cast<bool>(fn), "CallbackPool::Submit of an empty function");
  JoinRetired();
  // Declared before the lock: a dropped function is destroyed without mu_
  // held, since its captures may submit again.
  std::function<void()> dropped;
  MutexLock lk(mu_);
  // While Close drains, the draining workers still take new functions.
  if (stopping_ && live_.empty()) {
    dropped = std::move(fn);
    if (may_wait) return Error();
    return Error::New(opts_.name + ": pool is closed");
  }
  queue_.push_back(std::move(fn));
  if (queue_.size() <= idle_) {
    work_cv_.Signal();
    return Error();
  }
  // Otherwise, with the pool full, every worker is busy: the first to come
  // free takes it.
  if (live_.size() >= opts_.max_workers) return Error();
  // The worker finds its own list entry to leave it when it retires; it
  // cannot touch the entry before we release mu_.
  auto it = live_.emplace(live_.end());
  Result<Task> t = TryGo(opts_.name, [this, it] { Work(it); });
  if (t.ok()) {
    *it = std::move(*t);
    return Error();
  }
  live_.erase(it);
  // A busy worker takes it once free; with none, the worker that a later
  // submit starts.
  if (may_wait) return Error();
  // Ours is the last queued: nothing was queued between under mu_.
  dropped = std::move(queue_.back());
  queue_.pop_back();
  return t.error();
}

size_t CallbackPool::Workers() {
  MutexLock lk(mu_);
  return live_.size();
}

void CallbackPool::Work(WorkerList::iterator self) {
  for (;;) {
    // Destroyed at the end of each round, outside mu_: a function's captures
    // may submit again from their destructors.
    std::function<void()> fn;
    {
      MutexLock lk(mu_);
      for (;;) {
        if (!queue_.empty()) {
          fn = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = work_cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + opts_.idle_timeout);
        --idle_;
        if (!woken && queue_.empty() && !exiting_ && live_.size() > opts_.min_workers) break;
      }
      if (!fn) {
        // Leaving under the same lock that found no work, so Submit never
        // counts on a worker that is on its way out.
        retired_.splice(retired_.end(), live_, self);
        gone_cv_.SignalAll();
        return;
      }
    }
    fn();
  }
}

void CallbackPool::JoinRetired() {
  WorkerList done;
  {
    MutexLock lk(mu_);
    done.swap(retired_);
  }
  // Each Task joins in its destructor; the threads have left Work already.
}

void CallbackPool::JoinRetiredAtExit() {
  {
    MutexLock lk(mu_);
    exiting_ = true;
  }
  JoinRetired();
}

CallbackPool& CallbackPool::ForProcess(Options opts) {
  static Mutex mu;
  static auto* pools = new std::vector<CallbackPool*>;
  auto* pool = new CallbackPool(std::move(opts));
  MutexLock lk(mu);
  if (pools->empty()) {
    std::atexit([] {
      MutexLock lk(mu);
      for (CallbackPool* p : *pools) p->JoinRetiredAtExit();
    });
  }
  pools->push_back(pool);
  return *pool;
}

CallbackPool& TimerCallbackPool() {
  static CallbackPool& pool = CallbackPool::ForProcess(
      {.name = "timer-func", .max_workers = kTimerPoolWorkers, .idle_timeout = 10 * kSecond, .min_workers = 1});
  return pool;
}

}  // namespace halvern
