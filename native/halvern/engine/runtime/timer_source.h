// File: runtime/timer_source.h
//
// `TimerSource`: what a context needs of a clock to end at a deadline, so
// that tests can drive deadlines with a fake clock. qvtime's clocks implement
// it; `SystemTimerSource` is the system clock on the process timer service.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace halvern {

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual Time Now() = 0;
  // Runs fn once, d from now, never inside this call; fn must be short and
  // must not block. The returned function stops it and tells whether that
  // kept fn from running; it may be kept, and called, after this source is
  // gone.
  virtual std::function<bool()> Schedule(Duration d, std::function<void()> fn) = 0;
};

// The system clock; fn runs on the process timer task.
std::shared_ptr<TimerSource> SystemTimerSource();

}  // namespace halvern
