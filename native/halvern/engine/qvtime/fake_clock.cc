/*
 * Simulates a clock whose time moves only when Advance is called, firing what falls due on the
 * caller's task. Armed entries sit in pending_, ordered by deadline and then by arming order, and
 * mu_ guards that map, the current time and the entries' state. Controllers share an entry with
 * the map and hold the clock weakly, so they can stop or re-arm it but do not keep the clock
 * alive.
 */
#include "qvtime/fake_clock.h"

#include "base/check.h"

namespace halvern::qvtime {

struct FakeClock::Entry {
  Chan<Time> c;                  // timer or ticker queue
  // When set, Advance calls this; otherwise it sends on c.
  std::function<void()> fn;      // AfterFunc
  Duration period{0};            // tickers
  // Deadline in Unix nanoseconds, then the arming number; kept here so that disarming can find the
  // map entry.
  std::pair<int64_t, uint64_t> key{};
  bool armed = false;
};

class FakeTimer final : public TimerController {
 public:
  FakeTimer(std::weak_ptr<FakeClock> clock, std::shared_ptr<FakeClock::Entry> e)
      : clock_(std::move(clock)), e_(std::move(e)) {}

  bool Reset(Duration d) override {
    auto c = clock_.lock();
    if (!c) return false;
    MutexLock lk(c->mu_);
    const bool was = DisarmLocked(*c);
    // A positive period marks a ticker; a one-shot timer keeps zero, so resetting it does not make
    // it repeat.
    if (e_->period > Duration::zero()) e_->period = d;
    c->ArmLocked(c->now_.Add(d), e_);
    return was;
  }
  bool Stop() override {
    auto c = clock_.lock();
    if (!c) return false;
    MutexLock lk(c->mu_);
    return DisarmLocked(*c);
  }

 private:
  bool DisarmLocked(FakeClock& c) HV_REQUIRES(c.mu_) {
    if (!e_->armed) return false;
    c.pending_.erase(e_->key);
    e_->armed = false;
    return true;
  }

  std::weak_ptr<FakeClock> clock_;
  std::shared_ptr<FakeClock::Entry> e_;
};

namespace {

// Adapts FakeTimer to TickerController's void-returning operations.
class FakeTickerCtl final : public TickerController {
 public:
  explicit FakeTickerCtl(std::shared_ptr<FakeTimer> t) : t_(std::move(t)) {}
  void Reset(Duration d) override {
    HV_CHECK(d > Duration::zero(), "non-positive interval for Ticker.Reset");
    t_->Reset(d);
  }
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<FakeTimer> t_;
};

}  // namespace

std::shared_ptr<FakeClock> FakeClock::New(Time start) {
  return std::shared_ptr<FakeClock>(new FakeClock(start.StripMonotonic()));
}

uint64_t FakeClock::ArmLocked(Time when, std::shared_ptr<Entry> e) {
  // The rising number keeps keys unique: two entries due at the same nanosecond get, say, 1 and 2,
  // and fire in that order.
  e->key = {when.UnixNano(), ++seq_};
  e->armed = true;
  pending_[e->key] = std::move(e);
  return seq_;
}

Time FakeClock::Now() {
  MutexLock lk(mu_);
  return now_;
}

size_t FakeClock::PendingTimers() {
  MutexLock lk(mu_);
  return pending_.size();
}

size_t FakeClock::ArmedAt(Time when) {
  MutexLock lk(mu_);
  const int64_t at = when.UnixNano();
  size_t n = 0;
  // Starting from arming number 0 places the search ahead of the entries due at this nanosecond.
  for (auto it = pending_.lower_bound({at, 0}); it != pending_.end() && it->first.first == at; ++it) ++n;
  return n;
}

std::shared_ptr<TimerController> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(f);
  MutexLock lk(mu_);
  ArmLocked(now_.Add(d), e);
  return std::make_shared<FakeTimer>(weak_from_this(), e);
}

Timer FakeClock::NewTimer(Duration d) {
  auto e = std::make_shared<Entry>();
  e->c = Chan<Time>(1);
  MutexLock lk(mu_);
  ArmLocked(now_.Add(d), e);
  return {std::make_shared<FakeTimer>(weak_from_this(), e), e->c};
}

Ticker FakeClock::NewTicker(Duration d) {
  HV_CHECK(d > Duration::zero(), "non-positive interval for NewTicker");
  auto e = std::make_shared<Entry>();
  e->c = Chan<Time>(1);
  e->period = d;
  MutexLock lk(mu_);
  ArmLocked(now_.Add(d), e);
  return {std::make_shared<FakeTickerCtl>(std::make_shared<FakeTimer>(weak_from_this(), e)), e->c};
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    MutexLock lk(mu_);
    target = now_.Add(d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lk(mu_);
      auto it = pending_.begin();
      // An entry due exactly at the target still fires, as only later ones end the loop.
      if (it == pending_.end() || it->first.first > target.UnixNano()) {
        now_ = target;
        return;
      }
      std::shared_ptr<Entry> e = it->second;
      // Removed before its function runs, so Stop called from there reports false and Reset can
      // arm it afresh.
      pending_.erase(it);
      e->armed = false;
      now_ = Time::UnixNano(e->key.first);
      if (e->fn) {
        // Copied, not moved, because a later Reset may arm this entry again.
        fn = e->fn;
      } else {
        e->c.TrySend(now_);
        // Counts from the tick's own deadline: advancing a one-second ticker by 3 s handles ticks
        // at 1, 2 and 3 s within this loop.
        if (e->period > Duration::zero()) ArmLocked(now_.Add(e->period), e);
      }
    }
    // Called with mu_ released, since the function may use the clock or its timers. One it arms at
    // or before the target fires in this same Advance.
    if (fn) fn();
  }
}

}  // namespace halvern::qvtime
