/*
 * Builds timers, tickers and deferred functions on one-shot callbacks of the process timer
 * service. StdTimer holds at most one live arming and numbers each, so a callback from an earlier
 * arming does nothing. A ticker re-arms its StdTimer from its own tick, channel timers send
 * straight from the timer task, and AfterFunc passes its function on to a worker pool. Callbacks
 * hold their timer weakly, so the caller's controller is what keeps it alive.
 */
#include "qvtime/clock.h"

#include "base/check.h"
#include "base/mutex.h"
#include "runtime/callback_pool.h"
#include "runtime/timer_service.h"

namespace halvern::qvtime {
namespace {

// A timer on the process timer service. `fire` runs on the timer task and
// must not block; the state is shared with the scheduled callback, so the
// controller may be dropped at any time.
class StdTimer final : public TimerController, public std::enable_shared_from_this<StdTimer> {
 public:
  explicit StdTimer(std::function<void()> fire) : fire_(std::move(fire)) {}

  void Start(Duration d) {
    MutexLock lk(mu_);
    ArmLocked(d);
  }
  bool Reset(Duration d) override {
    MutexLock lk(mu_);
    const bool was = DisarmLocked();
    ArmLocked(d);
    return was;
  }
  bool Stop() override {
    MutexLock lk(mu_);
    return DisarmLocked();
  }

 private:
  void ArmLocked(Duration d) HV_REQUIRES(mu_) {
    const uint64_t gen = ++gen_;
    std::weak_ptr<StdTimer> w = weak_from_this();
    id_ = ScheduleTimer(std::chrono::steady_clock::now() + d, [w, gen] {
      auto self = w.lock();
      if (!self) return;
      {
        MutexLock lk(self->mu_);
        // The first arming carries 1; a Reset then raises gen_ to 2 in DisarmLocked and 3 in
        // ArmLocked, so a callback that still holds 1 stops here even if it was too late to
        // cancel.
        if (self->gen_ != gen) return;  // re-armed or stopped meanwhile
        self->id_ = 0;
      }
      // Runs with mu_ released, because a ticker's fire calls Reset on this same timer, which
      // takes mu_.
      self->fire_();
    });
  }
  bool DisarmLocked() HV_REQUIRES(mu_) {
    ++gen_;
    // id_ is 0 before the first arming and once a callback has claimed its firing, so Stop and
    // Reset then report false.
    const bool was = id_ != 0 && CancelTimer(id_);
    id_ = 0;
    return was;
  }

  Mutex mu_;
  TimerId id_ HV_GUARDED_BY(mu_) = 0;
  uint64_t gen_ HV_GUARDED_BY(mu_) = 0;
  const std::function<void()> fire_;
};

class StdTicker final : public TickerController, public std::enable_shared_from_this<StdTicker> {
 public:
  StdTicker(Chan<Time> c, Duration period) : c_(std::move(c)), period_(period) {}
  // Separate from the constructor because weak_from_this is empty until a shared_ptr owns the
  // object.
  void Init() {
    std::weak_ptr<StdTicker> w = weak_from_this();
    timer_ = std::make_shared<StdTimer>([w] {
      if (auto self = w.lock()) self->Tick();
    });
    Duration p;
    {
      MutexLock lk(mu_);
      p = period_;
    }
    timer_->Start(p);
  }
  ~StdTicker() override { timer_->Stop(); }
  void Reset(Duration d) override {
    HV_CHECK(d > Duration::zero(), "non-positive interval for Ticker.Reset");
    {
      MutexLock lk(mu_);
      period_ = d;
    }
    timer_->Reset(d);
  }
  void Stop() override { timer_->Stop(); }

 private:
  void Tick() {
    c_.TrySend(Time::Now());
    Duration p;
    {
      MutexLock lk(mu_);
      p = period_;
    }
    // The next period counts from the handling of this tick, not from its deadline, so a late tick
    // delays those after it.
    timer_->Reset(p);
  }
  Chan<Time> c_;
  Mutex mu_;
  Duration period_ HV_GUARDED_BY(mu_);
  std::shared_ptr<StdTimer> timer_;
};

}  // namespace

std::function<bool()> Clock::Schedule(Duration d, std::function<void()> fn) {
  std::shared_ptr<TimerController> t = AfterFunc(d, std::move(fn));
  // The closure owns the controller, so a timer that is held only weakly elsewhere lives as long
  // as the returned function.
  return [t] { return t->Stop(); };
}

std::shared_ptr<TimerController> StdClock::AfterFunc(Duration d, std::function<void()> f) {
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  // Captures the pool pointer rather than the clock, so the timer may outlive the StdClock that
  // made it.
  auto t = std::make_shared<StdTimer>(
      [fn, pool = pool_] { (pool ? *pool : TimerCallbackPool()).Submit([fn] { (*fn)(); }); });
  t->Start(d);
  return t;
}

std::function<bool()> StdClock::Schedule(Duration d, std::function<void()> fn) {
  return SystemTimerSource()->Schedule(d, std::move(fn));
}

Timer StdClock::NewTimer(Duration d) {
  Chan<Time> c(1);
  auto t = std::make_shared<StdTimer>([c] { c.TrySend(Time::Now()); });
  t->Start(d);
  return {t, c};
}

Ticker StdClock::NewTicker(Duration d) {
  HV_CHECK(d > Duration::zero(), "non-positive interval for NewTicker");
  Chan<Time> c(1);
  auto t = std::make_shared<StdTicker>(c, d);
  t->Init();
  return {t, c};
}

Clock& DefaultClock::get() {
  static StdClock std_clock;
  return clock_ ? *clock_ : std_clock;
}

}  // namespace halvern::qvtime
