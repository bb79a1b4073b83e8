/*
 * Blocks the calling thread until a wall-clock deadline, by whichever means the given clock
 * allows.
 */
#include <time.h>

#include <cerrno>

#include "halvern/bridge/deskstream_pace.h"

namespace halvern::bridge {

void sleepUntilDeadline(qvtime::Clock& clock, Time deadline) {
  const Duration left = deadline.Sub(clock.Now());
  if (left <= Duration::zero()) return;  // a timer armed for the past would never fire
  if (dynamic_cast<qvtime::StdClock*>(&clock) == nullptr) {
    clock.NewTimer(left).C.Recv();
    return;
  }
  const int64_t ns = deadline.UnixNano();
  const timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  // The deadline is absolute, so a sleep broken by a signal resumes with the same argument and
  // doesn't grow longer.
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace halvern::bridge
