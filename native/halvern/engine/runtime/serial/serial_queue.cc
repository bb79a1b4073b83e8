/*
 * Runs queued jobs one at a time on a dedicated thread. Async pushes straight into a shared State,
 * and AsyncAfter does so from a timer that holds the State weakly. The destructor marks the queue
 * closing, after which pushes are dropped and the thread ends once the queue is empty.
 */
#include "runtime/serial/serial_queue.h"

#include <pthread.h>

#include <deque>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace halvern {

using Job = std::function<void()>;

struct SerialQueue::State {
  Mutex mu;
  CondVar cv;
  std::deque<Job> tasks HV_GUARDED_BY(mu);
  bool closing HV_GUARDED_BY(mu) = false;
  std::thread thread;

  void Push(Job fn) {
    MutexLock l(mu);
    if (closing) return;
    tasks.push_back(std::move(fn));
    cv.Signal();
  }

  void Run() {
    for (;;) {
      Job t;
      {
        MutexLock l(mu);
        while (tasks.empty() && !closing) cv.Wait(mu);
        // Closing ends the loop only when no job is left, so jobs queued before it still run.
        if (tasks.empty()) return;
        t = std::move(tasks.front());
        tasks.pop_front();
      }
      // Called with the mutex released, so a job may queue more jobs.
      t();
    }
  }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<qvtime::Clock> clock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)) {
  state_->thread = std::thread([s = state_, label = std::move(label)] {
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    s->Run();
  });
}

SerialQueue::~SerialQueue() {
  {
    MutexLock l(state_->mu);
    state_->closing = true;
    state_->cv.Signal();
  }
  if (IsCurrent()) {
    // A task that ends its own queue: the thread finishes the queue after it.
    state_->thread.detach();
    // A thread cannot join itself; its own reference keeps the State alive until Run returns.
    return;
  }
  state_->thread.join();
}

void SerialQueue::Async(Job fn) { state_->Push(std::move(fn)); }

void SerialQueue::AsyncAfter(Duration d, Job fn) {
  timers_.After(*clock_, d, [weak = std::weak_ptr<State>(state_), fn = std::move(fn)]() mutable {
    if (auto s = weak.lock()) s->Push(std::move(fn));
  });
}

bool SerialQueue::IsCurrent() const { return std::this_thread::get_id() == state_->thread.get_id(); }

}  // namespace halvern
