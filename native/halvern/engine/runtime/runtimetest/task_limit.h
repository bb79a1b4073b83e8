// File: runtime/runtimetest/task_limit.h
//
// `TaskLimit`: while it lives, only `spare` tasks more than are live at its
// start can start; later starts fail as they do when the system has no
// thread left. For tests of the paths that refuse work then.
#pragma once

#include <cstdint>

#include "runtime/task.h"

namespace halvern::runtimetest {

class TaskLimit {
 public:
  explicit TaskLimit(int64_t spare = 0) { LimitLiveTasksForTest(LiveTasks() + spare); }
  ~TaskLimit() { LimitLiveTasksForTest(-1); }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;
};

}  // namespace halvern::runtimetest
