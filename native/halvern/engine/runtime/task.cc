#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace halvern {
namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_started{0};

std::function<void()> Wrap(std::string name, std::function<void()> fn) {
  g_live.fetch_add(1, std::memory_order_relaxed);
  g_started.fetch_add(1, std::memory_order_relaxed);
  return [name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
    g_live.fetch_sub(1, std::memory_order_relaxed);
  };
}

}  // namespace

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Join() {
  if (!thread_.joinable()) return;
  // A task that drops its own handle cannot wait for itself; it ends anyway.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

Task Go(std::string name, std::function<void()> fn) {
  Task t;
  t.thread_ = std::thread(Wrap(std::move(name), std::move(fn)));
  return t;
}

void GoDetached(std::string name, std::function<void()> fn) {
  std::thread(Wrap(std::move(name), std::move(fn))).detach();
}

int64_t LiveTasks() { return g_live.load(std::memory_order_relaxed); }

int64_t TasksStarted() { return g_started.load(std::memory_order_relaxed); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  JoinEnded();
  MutexLock lk(mu_);
  // The task moves its own entry to ended_ as its last step; it cannot
  // reach the entry before we release mu_, so the handle is in place by then.
  auto self = running_.emplace(running_.end());
  *self = halvern::Go(std::move(name), [this, self, fn = std::move(fn)] {
    fn();
    MutexLock lk(mu_);
    ended_.splice(ended_.end(), running_, self);
    ended_cv_.SignalAll();
  });
}

void TaskGroup::Wait() {
  {
    MutexLock lk(mu_);
    ended_cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) {
      return std::all_of(running_.begin(), running_.end(), [](const Task& t) { return t.RunsThisThread(); });
    });
  }
  JoinEnded();
}

void TaskGroup::JoinEnded() {
  TaskList done;
  {
    MutexLock lk(mu_);
    done.swap(ended_);
  }
  // Each Task joins in its destructor; the threads are past the group already.
}

}  // namespace halvern
