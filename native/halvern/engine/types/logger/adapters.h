// File: types/logger/adapters.h
//
// Logf wrappers that shape a stream of lines: `LogOnChange` drops a line
// that repeats the previous one within a window; `SlowLoggerWithClock`
// limits the rate by making callers wait for a token instead of dropping.
// Both may be called from any task; their state is guarded by a mutex.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::logger {

// Logs through logf unless the formatted text equals the last one logged and
// less than window has passed since then (by now). The last text starts
// empty, so an empty line right after creation is dropped.
Logf LogOnChange(Logf logf, Duration window, std::function<Time()> now);

// Lets burst lines through at once and then one per interval: a caller that
// finds no token waits (holding the adapter, so callers queue) for twice the
// interval on clock. Lines are dropped once ctx has ended, including one that
// is waiting.
Logf SlowLoggerWithClock(Context ctx, Logf logf, Duration interval, int burst, std::shared_ptr<qvtime::Clock> clock);

}  // namespace halvern::logger
