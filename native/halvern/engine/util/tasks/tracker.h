// File: util/tasks/tracker.h
//
// Tracker starts background tasks and counts them: how many were ever
// started and how many still run. Callbacks registered with AddDoneCallback
// are started, each in a task of its own, every time any tracked task ends.
//
// The tracker owns its tasks: destroying it waits for every task and every
// done callback it started.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/mutex.h"
#include "runtime/task.h"

namespace halvern::tasks {

class Tracker {
 public:
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Counts fn and runs it in a new task.
  void Start(std::function<void()> fn);
  // Registers cb; the returned function removes it (again: nothing).
  std::function<void()> AddDoneCallback(std::function<void()> cb) HV_EXCLUDES(mu_);

  int64_t RunningTasks() const { return running_.load(); }
  int64_t StartedTasks() const { return started_.load(); }

 private:
  void decr() HV_EXCLUDES(mu_);

  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> running_{0};
  Mutex mu_;
  // Keyed by the address of a one-byte allocation that the removal function
  // keeps alive, so a handle is never reused while it can be removed.
  std::optional<std::unordered_map<const char*, std::function<void()>>> onDone_ HV_GUARDED_BY(mu_);
  // Last: destroyed first, so its wait ends every task before the rest goes.
  TaskGroup tasks_;
};

}  // namespace halvern::tasks
