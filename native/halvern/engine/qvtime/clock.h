// File: qvtime/clock.h
//
// One interface to wall time and timers, so components can be handed a fake
// clock in tests. `StdClock` is the system clock; `DefaultClock` forwards to
// a clock it holds, or behaves as `StdClock` when it holds none.
//
// Timer and ticker queues have one slot, as the system's: a tick that finds
// the slot full is dropped. `StdClock` runs functions given to `AfterFunc` on
// the shared timer pool (runtime/callback_pool.h), or on a pool of the
// owner's given at construction, never on the caller's task, so they may take
// locks the caller held when it started the timer. One that blocks holds a
// pool worker, not the other timers; one that waits for long should start a
// task of its own.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/time.h"
#include "runtime/chan.h"
#include "runtime/timer_source.h"

namespace halvern {
class CallbackPool;
}  // namespace halvern

namespace halvern::qvtime {

class TimerController {
 public:
  virtual ~TimerController() = default;
  // Re-arms the timer; returns whether it had been active.
  virtual bool Reset(Duration d) = 0;
  // Returns whether this call stopped an active timer.
  virtual bool Stop() = 0;
};

class TickerController {
 public:
  virtual ~TickerController() = default;
  // Changes the period; the next tick comes one new period from now.
  virtual void Reset(Duration d) = 0;
  virtual void Stop() = 0;
};

struct Timer {
  std::shared_ptr<TimerController> ctl;
  Chan<Time> C;  // absent for AfterFunc timers
};

struct Ticker {
  std::shared_ptr<TickerController> ctl;
  Chan<Time> C;
};

// A clock is also a context's timer source: WithTimeout(parent, d, clock).
class Clock : public TimerSource {
 public:
  virtual std::shared_ptr<TimerController> AfterFunc(Duration d, std::function<void()> f) = 0;
  // A period that is not positive is a programming error.
  virtual Ticker NewTicker(Duration d) = 0;
  virtual Timer NewTimer(Duration d) = 0;
  virtual Duration Since(Time t) = 0;

  // TimerSource implementation, through AfterFunc.
  std::function<bool()> Schedule(Duration d, std::function<void()> fn) override;
};

class StdClock final : public Clock {
 public:
  StdClock() = default;
  // AfterFunc functions run on `pool` instead of the shared timer pool, so
  // closing the pool ends every task they use (later firings are dropped).
  explicit StdClock(std::shared_ptr<CallbackPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<TimerController> AfterFunc(Duration d, std::function<void()> f) override;
  // On the timer task itself, as the system clock's: a context's deadline
  // needs no worker, so it ends on time when no thread can be had.
  std::function<bool()> Schedule(Duration d, std::function<void()> fn) override;
  Ticker NewTicker(Duration d) override;
  Timer NewTimer(Duration d) override;
  Time Now() override { return Time::Now(); }
  Duration Since(Time t) override { return Time::Now().Sub(t); }

 private:
  const std::shared_ptr<CallbackPool> pool_;  // none: the shared timer pool
};

class DefaultClock final : public Clock {
 public:
  DefaultClock() = default;
  explicit DefaultClock(std::shared_ptr<Clock> c) : clock_(std::move(c)) {}

  std::shared_ptr<TimerController> AfterFunc(Duration d, std::function<void()> f) override {
    return get().AfterFunc(d, std::move(f));
  }
  std::function<bool()> Schedule(Duration d, std::function<void()> fn) override {
    return get().Schedule(d, std::move(fn));
  }
  Ticker NewTicker(Duration d) override { return get().NewTicker(d); }
  Timer NewTimer(Duration d) override { return get().NewTimer(d); }
  Time Now() override { return get().Now(); }
  Duration Since(Time t) override { return get().Since(t); }

 private:
  Clock& get();
  std::shared_ptr<Clock> clock_;
};

}  // namespace halvern::qvtime
