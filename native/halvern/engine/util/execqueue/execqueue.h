// File: util/execqueue/execqueue.h
//
// `ExecQueue` runs functions one at a time, in the order they were added, on
// a worker task of its own: callers hand work off and return at once, and the
// work runs outside the callers' locks. The worker exists only while there is
// work; the next `Add` after it went idle starts a new one.
//
// Shutting down drops what is still queued (the running function completes)
// and every later `Add`. The queue's destructor shuts it down and waits for
// the worker, so a queued function may touch its owner until the owner is
// gone; it must not destroy the queue itself.
//
// Functions run by the queue must not throw: the queue neither catches nor
// reports what they do.
#pragma once

#include <deque>
#include <functional>

#include "base/error.h"
#include "base/mutex.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::execqueue {

// "execqueue shut down"
const Error& ErrExecQueueShutdown();

class ExecQueue {
 public:
  ExecQueue() = default;
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;
  ~ExecQueue();

  // Queues f; after a shutdown f is dropped without notice. A queued function
  // may call Add; its function runs later on the same worker.
  void Add(std::function<void()> f) HV_EXCLUDES(mu_);

  // Waits until the queue is idle: no error when it became (or was) idle,
  // ErrExecQueueShutdown() when it is or becomes shut down, ctx's error when
  // ctx ends first. A queued function must not wait on its own queue with a
  // context that never ends.
  Error Wait(const Context& ctx) HV_EXCLUDES(mu_);

  // Marks the queue closed and wakes every Wait; returns at once.
  void Shutdown() HV_EXCLUDES(mu_);

  // Shuts down, then waits for the worker (if any) to end; ctx's error when
  // ctx ends first.
  Error ShutdownAndWait(const Context& ctx) HV_EXCLUDES(mu_);

 private:
  void EnsureContextLocked() HV_REQUIRES(mu_);
  void Work(std::function<void()> f) HV_EXCLUDES(mu_);

  Mutex mu_;
  Context ctx_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_ HV_GUARDED_BY(mu_);
  bool closed_ HV_GUARDED_BY(mu_) = false;
  bool in_flight_ HV_GUARDED_BY(mu_) = false;
  DoneChan done_waiter_ HV_GUARDED_BY(mu_);
  std::deque<std::function<void()>> queue_ HV_GUARDED_BY(mu_);
  // The current (or last) worker; joined when the next one starts and in
  // the destructor.
  Task worker_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::execqueue
