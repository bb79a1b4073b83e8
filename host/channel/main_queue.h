// File: host/channel/main_queue.h
//
// `MainQueue`: the GUI thread's task queue, shared by every window. Tasks
// wait in our own mutex-guarded queue; the Qt queue only wakes the GUI
// thread to drain it, so a task handed over here is ordered by locks that
// ThreadSanitizer sees (qt_main_queue.h). `ManualMainQueue` is the same queue drained by a
// test, on the thread that made it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern {
class TimerSet;
}

namespace velmora::channel {

using Task = std::function<void()>;
using halvern::Duration;

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  virtual ~MainQueue();

  // Queues fn to run on the GUI thread after the tasks already queued.
  void Post(Task fn);
  // Queues fn once d has passed on the queue's clock.
  void PostAfter(Duration d, Task fn);
  // Whether the caller runs on the GUI thread.
  bool IsMain() const { return std::this_thread::get_id() == main_; }
  // Runs fn on the GUI thread and waits for it; on the GUI thread it runs at
  // once. False when fn had not started within timeout: it then never runs,
  // so a caller that gives up owes nothing to a GUI thread that is itself
  // waiting for the caller.
  bool RunOnMainSync(Task fn, Duration timeout);

 protected:
  explicit MainQueue(std::shared_ptr<halvern::qvtime::Clock> clock);
  // Runs every task queued so far, in order, on the GUI thread; false when
  // none was queued.
  bool Drain();

 private:
  // Makes the GUI thread call Drain soon; called once per batch of posts.
  virtual void Wake() = 0;

  const std::thread::id main_;
  const std::shared_ptr<halvern::qvtime::Clock> clock_;
  std::unique_ptr<halvern::TimerSet> timers_;
  halvern::Mutex mu_;
  std::deque<Task> tasks_ HV_GUARDED_BY(mu_);
  bool wake_pending_ HV_GUARDED_BY(mu_) = false;
};

// Tasks wait until the test calls RunPending on the thread that made the
// queue, which counts as the GUI thread.
class ManualMainQueue final : public MainQueue {
 public:
  static std::shared_ptr<ManualMainQueue> New(std::shared_ptr<halvern::qvtime::Clock> clock);
  // Runs what is queued, including tasks those tasks queue.
  void RunPending();

 private:
  using MainQueue::MainQueue;
  void Wake() override {}
};

}  // namespace velmora::channel
