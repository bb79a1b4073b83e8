// File: qvtime/fake_clock.h
//
// A `Clock` whose time moves only when a test calls `Advance`. Timers and
// tickers fire in deadline order during `Advance`, with `Now` set to each
// deadline as it fires. `AfterFunc` functions run on the task that calls
// `Advance`, after the clock's own lock is released, so a test knows they have
// finished when `Advance` returns.
#pragma once

#include <map>
#include <memory>

#include "base/mutex.h"
#include "qvtime/clock.h"

namespace halvern::qvtime {

class FakeClock final : public Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  // Starts at `start` (a fixed instant by default, for stable outputs).
  static std::shared_ptr<FakeClock> New(Time start = Time::Unix(1700000000, 0));

  std::shared_ptr<TimerController> AfterFunc(Duration d, std::function<void()> f) override;
  Ticker NewTicker(Duration d) override;
  Timer NewTimer(Duration d) override;
  Time Now() override;
  Duration Since(Time t) override { return Now().Sub(t); }

  // Moves time forward by d, firing what falls due.
  void Advance(Duration d);
  // Number of armed timers and tickers.
  size_t PendingTimers();
  // Number of timers and tickers armed to fire at `when`: tells a test which
  // of several timers exist yet.
  size_t ArmedAt(Time when);

 private:
  struct Entry;
  friend class FakeTimer;
  explicit FakeClock(Time start) : now_(start) {}
  uint64_t ArmLocked(Time when, std::shared_ptr<Entry> e) HV_REQUIRES(mu_);

  Mutex mu_;
  Time now_ HV_GUARDED_BY(mu_);
  uint64_t seq_ HV_GUARDED_BY(mu_) = 0;
  // (deadline, sequence) -> entry; sequence keeps equal deadlines in order.
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Entry>> pending_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::qvtime
