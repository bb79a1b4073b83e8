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
//
// The system may have no thread to give (the user's thread cap). Work that
// others ask for, such as a connection to serve, starts with the `Try` forms,
// which report the failure so that the caller refuses that work; the plain
// forms are for tasks the process cannot go on without and end it with a
// message naming the task.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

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
  friend Result<Task> TryGo(std::string name, std::function<void()> fn);
  friend class TaskGroup;
  bool RunsThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  std::thread thread_;
};

// Starts fn on a new task named `name` (the first 15 bytes show in the OS),
// or reports why it could not; fn is then destroyed unrun.
Result<Task> TryGo(std::string name, std::function<void()> fn);
// TryGo for a task the process cannot do without: a failure ends it.
Task Go(std::string name, std::function<void()> fn);

// Starts fn on a task that nobody joins.
Error TryGoDetached(std::string name, std::function<void()> fn);
void GoDetached(std::string name, std::function<void()> fn);

// For tests of the failure paths: while `n` tasks started through this file
// are live, starting another fails as it does when the system has no thread
// left. A negative `n` lifts the limit.
void LimitLiveTasksForTest(int64_t n);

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

  // Starts fn as a task of the group, or reports why it could not; a task
  // that did not start leaves nothing for Wait to wait on.
  Error TryGo(std::string name, std::function<void()> fn) HV_EXCLUDES(mu_);
  // TryGo for a task the process cannot do without: a failure ends it.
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
