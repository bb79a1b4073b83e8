// File: runtime/task.h
//
// Tasks are threads started through `Go`, which names them (visible in
// debuggers and `top -H`) and counts them. `Go` returns a `Task` handle that
// the starter keeps and joins before it releases what the task touches; a
// `Task` joins in its destructor if nobody did. `TaskGroup` starts several,
// joins each soon after it ends and waits for all.
//
// `GoDetached` is for tasks whose starter does not wait (a one-shot
// delivery); such a task must hold shared ownership of everything it touches.
// Work that recurs, such as timer callbacks, goes to a `CallbackPool`.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace halvern {

class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { Join(); }

  bool Joinable() const { return thread_.joinable(); }
  // Waits for the task to end; no-op if it was never started or already joined.
  void Join();

 private:
  friend Task Go(std::string name, std::function<void()> fn);
  friend class TaskGroup;
  bool RunsThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  std::thread thread_;
};

// Starts fn on a new task named `name` (the first 15 bytes show in the OS).
Task Go(std::string name, std::function<void()> fn);

// Starts fn on a task that nobody joins.
void GoDetached(std::string name, std::function<void()> fn);

// The number of tasks started through Go/GoDetached that have not ended.
int64_t LiveTasks();
// The number of tasks started through Go/GoDetached since the process began.
int64_t TasksStarted();

// Starts tasks and waits for all of them. A task that ended is joined by the
// next Go or Wait, so a group that lives long and starts many short tasks
// (one per connection or request) holds no more threads and stacks than it
// has tasks running.
//
// A task of the group may start others and may Wait, which then waits for
// every task but itself; it must not destroy the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::string name, std::function<void()> fn) HV_EXCLUDES(mu_);
  // Waits until every task started so far, and every task those started,
  // has ended, and joins them.
  void Wait() HV_EXCLUDES(mu_);

 private:
  using TaskList = std::list<Task>;

  void JoinEnded() HV_EXCLUDES(mu_);

  Mutex mu_;
  CondVar ended_cv_;
  TaskList running_ HV_GUARDED_BY(mu_);
  TaskList ended_ HV_GUARDED_BY(mu_);  // not yet joined
};

}  // namespace halvern
