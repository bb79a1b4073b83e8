// File: runtime/runtimetest/task_baseline.h
//
// `TaskBaseline`: the live task count that a test compares its later counts
// with. It has the timer pool start the worker it keeps first: otherwise
// that worker may start at the first timer the test fires and stay, one
// task above the baseline for good.
#pragma once

#include <cstdint>

#include "runtime/callback_pool.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::runtimetest {

inline int64_t TaskBaseline() {
  DoneChan ran(0);
  TimerCallbackPool().Submit([ran] { ran.Close(); });
  ran.Recv();
  return LiveTasks();
}

}  // namespace halvern::runtimetest
