#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern {
namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_started{0};
std::atomic<int64_t> g_test_limit{-1};

// Counts a task about to start, unless the test limit is reached.
bool CountStart() {
  const int64_t limit = g_test_limit.load(std::memory_order_relaxed);
  int64_t live = g_live.load(std::memory_order_relaxed);
  do {
    if (limit >= 0 && live >= limit) return false;
  } while (!g_live.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
  g_started.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Error StartError(std::string_view name, int err) {
  return Errorf("cannot start task %s: %s", name, std::strerror(err));
}

// Starts fn on a new thread named `name`. The count goes up first, so a task
// that ends at once never makes LiveTasks dip below the starter's view.
Result<std::thread> StartThread(std::string name, std::function<void()> fn) {
  if (!CountStart()) return StartError(name, EAGAIN);
  const std::string task_name = name;
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      fn();
      g_live.fetch_sub(1, std::memory_order_relaxed);
    });
  } catch (const std::system_error& e) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    return StartError(task_name, e.code().value());
  }
}

[[noreturn]] void StartFailed(const Error& err) {
  Fatal(err.Message() + "; the process cannot go on without it");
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

Result<Task> TryGo(std::string name, std::function<void()> fn) {
  Result<std::thread> th = StartThread(std::move(name), std::move(fn));
  if (!th.ok()) return th.error();
  Task t;
  t.thread_ = std::move(*th);
  return t;
}

Task Go(std::string name, std::function<void()> fn) {
  Result<Task> t = TryGo(std::move(name), std::move(fn));
  if (!t.ok()) StartFailed(t.error());
  return std::move(*t);
}

Error TryGoDetached(std::string name, std::function<void()> fn) {
  Result<std::thread> th = StartThread(std::move(name), std::move(fn));
  if (!th.ok()) return th.error();
  th->detach();
  return Error();
}

void GoDetached(std::string name, std::function<void()> fn) {
  if (Error err = TryGoDetached(std::move(name), std::move(fn))) StartFailed(err);
}

void LimitLiveTasksForTest(int64_t n) { g_test_limit.store(n, std::memory_order_relaxed); }

int64_t LiveTasks() { return g_live.load(std::memory_order_relaxed); }

int64_t TasksStarted() { return g_started.load(std::memory_order_relaxed); }

Error TaskGroup::TryGo(std::string name, std::function<void()> fn) {
  JoinEnded();
  // Held here too so that a task that fails to start has its captures
  // destroyed once mu_ is released: they may start tasks of the group.
  auto body = std::make_shared<std::function<void()>>(std::move(fn));
  Error err;
  {
    MutexLock lk(mu_);
    // The task moves its own entry to ended_ as its last step; it cannot
    // reach the entry before we release mu_, so the handle is in place by then.
    auto self = running_.emplace(running_.end());
    Result<Task> t = halvern::TryGo(std::move(name), [this, self, body] {
      (*body)();
      MutexLock lk(mu_);
      ended_.splice(ended_.end(), running_, self);
      ended_cv_.SignalAll();
    });
    if (t.ok()) {
      *self = std::move(*t);
      return Error();
    }
    running_.erase(self);
    err = t.error();
  }
  body.reset();
  return err;
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  if (Error err = TryGo(std::move(name), std::move(fn))) StartFailed(err);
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
