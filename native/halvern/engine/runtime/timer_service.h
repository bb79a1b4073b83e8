// File: runtime/timer_service.h
//
// One process-wide task that fires timers in deadline order on the monotonic
// clock. Callbacks run on that task and must be short and must not block:
// a non-waiting send, cancelling a context, handing work to a pool. A
// function is destroyed without the service's lock held, so what it captures
// may arm or cancel timers from its destructor.
// Used by the system clock's timers, context deadlines and connection
// deadlines, so that none of them needs a thread of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace halvern {

using TimerId = uint64_t;

// Schedules fn at `when`; returns an id for Cancel.
TimerId ScheduleTimer(MonoTime when, std::function<void()> fn);
// Removes a pending timer; true when it was still pending (so fn will not
// run). After false, fn has run or is running.
bool CancelTimer(TimerId id);

}  // namespace halvern
