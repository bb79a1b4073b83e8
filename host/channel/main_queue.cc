/*
 * Collects tasks from several threads and runs them in batches on the thread that built the queue.
 * Post appends under mu_ and calls Wake for the first task of a batch; the GUI thread then calls
 * Drain, which takes the whole batch and runs it unlocked. PostAfter, and RunOnMainSync off the
 * GUI thread, end in Post and so share its order.
 */
#include "host/channel/main_queue.h"

#include <utility>

#include "runtime/serial/timer_set.h"

namespace velmora::channel {

using halvern::CondVar;
using halvern::Mutex;
using halvern::MutexLock;

MainQueue::MainQueue(std::shared_ptr<halvern::qvtime::Clock> clock)
    : main_(std::this_thread::get_id()), clock_(std::move(clock)), timers_(std::make_unique<halvern::TimerSet>()) {}

MainQueue::~MainQueue() = default;

void MainQueue::Post(Task fn) {
  bool wake = false;
  {
    MutexLock l(mu_);
    tasks_.push_back(std::move(fn));
    // exchange returns the old flag: the first post sees false and wakes, later ones see true and
    // stay quiet until Drain clears it.
    wake = !std::exchange(wake_pending_, true);
  }
  if (wake) Wake();
}

void MainQueue::PostAfter(Duration d, Task fn) {
  timers_->After(*clock_, d, [weak = weak_from_this(), fn = std::move(fn)]() mutable {
    // Weak, so a pending timer does not keep the queue alive; if the queue is gone, the task is
    // dropped.
    if (auto q = weak.lock()) q->Post(std::move(fn));
  });
}

bool MainQueue::Drain() {
  std::deque<Task> batch;
  {
    MutexLock l(mu_);
    // Swapped out so tasks run without mu_ and may post themselves. Such posts go to the next
    // batch and, with the flag cleared under the same lock, wake again.
    batch.swap(tasks_);
    wake_pending_ = false;
  }
  for (Task& t : batch) t();
  return !batch.empty();
}

namespace {

// One RunOnMainSync call: the GUI thread claims it before running it, the
// caller abandons it on timeout; whichever comes first decides.
struct SyncCall {
  enum class State { kQueued, kRunning, kDone, kAbandoned };
  Mutex mu;
  CondVar cv;
  State state HV_GUARDED_BY(mu) = State::kQueued;
};

}  // namespace

bool MainQueue::RunOnMainSync(Task fn, Duration timeout) {
  if (IsMain()) {
    fn();
    return true;
  }
  // Shared, since after a timeout the caller returns while the queued task still has to read the
  // state.
  auto call = std::make_shared<SyncCall>();
  Post([call, fn = std::move(fn)] {
    {
      MutexLock l(call->mu);
      if (call->state == SyncCall::State::kAbandoned) return;
      call->state = SyncCall::State::kRunning;
    }
    fn();
    MutexLock l(call->mu);
    call->state = SyncCall::State::kDone;
    call->cv.SignalAll();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock l(call->mu);
  while (call->state != SyncCall::State::kDone) {
    if (call->state == SyncCall::State::kQueued) {
      // The wait lets go of mu, so the GUI thread may claim the call just as time runs out, hence
      // the second look at state. With a timeout of 100 ms, a call claimed at 99 ms that runs for
      // 500 ms returns true after about 599 ms.
      if (!call->cv.WaitUntil(call->mu, deadline) && call->state == SyncCall::State::kQueued) {
        call->state = SyncCall::State::kAbandoned;
        return false;
      }
    } else {
      // Started in time: fn may use the caller's data, so wait for its end.
      call->cv.Wait(call->mu);
    }
  }
  return true;
}

std::shared_ptr<ManualMainQueue> ManualMainQueue::New(std::shared_ptr<halvern::qvtime::Clock> clock) {
  return std::shared_ptr<ManualMainQueue>(new ManualMainQueue(std::move(clock)));
}

void ManualMainQueue::RunPending() {
  // If a task posts another, the first Drain runs the one, the second the other, and the third
  // finds nothing and ends the loop.
  while (Drain()) {
  }
}

}  // namespace velmora::channel
