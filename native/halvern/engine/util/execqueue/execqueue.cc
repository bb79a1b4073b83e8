/*
 * Runs queued functions on a worker task that Add starts on demand. Add hands the function to a
 * new worker or, when one is in flight, appends it to queue_, which Work drains until it is empty
 * or closed_ is set. Wait and ShutdownAndWait block on done_waiter_, which Work closes as it ends;
 * Wait also watches ctx_, which a shutdown cancels.
 */
#include "util/execqueue/execqueue.h"

#include <utility>

namespace halvern::execqueue {

const Error& ErrExecQueueShutdown() {
  static const Error& e = *new Error(Error::New("execqueue shut down"));
  return e;
}

ExecQueue::~ExecQueue() {
  Task worker;
  {
    MutexLock lk(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    worker = std::move(worker_);
  }
  // Joined without mu_, because Work has to take the lock once more to finish.
  worker.Join();
}

void ExecQueue::EnsureContextLocked() {
  if (!cancel_) std::tie(ctx_, cancel_) = WithCancel(Background());
}

void ExecQueue::Add(std::function<void()> f) {
  Task previous;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    EnsureContextLocked();
    // An Add made by a running function lands here too, so a worker never gets to join itself
    // below.
    if (in_flight_) {
      queue_.push_back(std::move(f));
      return;
    }
    in_flight_ = true;
    previous = std::move(worker_);
    worker_ = Go("execqueue", [this, f = std::move(f)]() mutable { Work(std::move(f)); });
  }
  // The previous worker has cleared in_flight_ and is only returning.
  previous.Join();
}

void ExecQueue::Work(std::function<void()> f) {
  f();
  f = nullptr;  // release what it captured outside the lock
  mu_.lock();
  while (!queue_.empty() && !closed_) {
    std::function<void()> next = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the function runs, so that it and other tasks can call Add.
    mu_.unlock();
    next();
    next = nullptr;
    mu_.lock();
  }
  in_flight_ = false;
  queue_.clear();  // dropped by a shutdown
  if (done_waiter_) {
    done_waiter_.Close();
    // Back to nil, so the next busy spell gets a fresh channel instead of a closed one.
    done_waiter_ = DoneChan();
  }
  mu_.unlock();
}

Error ExecQueue::Wait(const Context& ctx) {
  DoneChan waiter;
  Context qctx;
  {
    MutexLock lk(mu_);
    EnsureContextLocked();
    if (in_flight_ && !done_waiter_) done_waiter_ = DoneChan(0);
    waiter = done_waiter_;
    qctx = ctx_;
    if (closed_) return ErrExecQueueShutdown();
  }
  if (!waiter) return Error();
  switch (Select(Recv(ctx.Done()), Recv(qctx.Done()), Recv(waiter))) {
    case 0:
      return ctx.Err();
    case 1:
      return ErrExecQueueShutdown();
    default:
      return Error();
  }
}

void ExecQueue::Shutdown() {
  MutexLock lk(mu_);
  closed_ = true;
  if (cancel_) cancel_();
}

Error ExecQueue::ShutdownAndWait(const Context& ctx) {
  DoneChan waiter;
  {
    MutexLock lk(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    if (in_flight_ && !done_waiter_) done_waiter_ = DoneChan(0);
    waiter = done_waiter_;
  }
  // ctx_ is no help here, being cancelled already; the waiter alone tells when the worker ends.
  if (!waiter) return Error();
  if (Select(Recv(ctx.Done()), Recv(waiter)) == 0) return ctx.Err();
  return Error();
}

}  // namespace halvern::execqueue
