/*
 * Keeps the unhealthy warnables and the errors per system under one mutex, and publishes a Change
 * when a warnable's visible state changes. SetUnhealthy, SetHealthy and SetErr on the handle take
 * mu_ and pass on to the Locked steps. A warnable that is not visible yet gets a timer, which
 * publishes later if the warnable is still set. Timers and the bus monitor hold weak pointers, so
 * they do not keep the tracker alive. After Shutdown, state can still be stored, but Publish drops
 * each change.
 */
#include <execinfo.h>

#include <cstdio>
#include <utility>

#include "base/check.h"
#include "health/tracker_internal.h"
#include "health/warnings.h"
#include "util/cibuild/cibuild.h"
#include "util/usermetric/usermetric.h"

namespace halvern::health {

void WarnNilTracker() {
  if (!cibuild::On()) return;
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string stack;
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += syms[i];
      stack += '\n';
    }
    // backtrace_symbols returns one allocated block, so a single free releases all the strings.
    free(syms);
  }
  if (stack.size() > 1024) stack.resize(1024);
  std::fprintf(stderr, "## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n%s\n", stack.c_str());
}

// The remainder has the sign of d, so one step away from zero is enough: 1.5 s gives 1 and then 2,
// -1.5 s gives -1 and then -2, and 1.4 s stays 1.
Duration RoundToSeconds(Duration d) {
  int64_t n = d.count(), s = kSecond.count();
  int64_t q = n / s, r = n % s;
  if (r >= s / 2) ++q;
  if (r <= -s / 2) --q;
  return q * kSecond;
}

TrackerImpl::TrackerImpl(std::shared_ptr<qvtime::Clock> clock, std::shared_ptr<eventbus::Client> client)
    : clock_(std::move(clock)), client_(std::move(client)), publisher_(eventbus::Publish<Change>(client_)) {
  for (int i = 0; i < 3; ++i) receive_funcs_[i].name_ = String(static_cast<ReceiveFunc>(i));
}

TrackerImpl::~TrackerImpl() {
  // The last handle is gone: nothing may fire for this tracker any more.
  MutexLock lk(mu_);
  for (auto& [w, t] : pending_visible_timers_) t.ctl->Stop();
  if (timer_) timer_->Stop();
  if (warming_up_timer_) warming_up_timer_->Stop();
}

void TrackerImpl::Start() {
  {
    MutexLock lk(mu_);
    ArmSelfCheckLocked();
  }
  // This cannot move into the constructor, where weak_from_this is still empty because no
  // shared_ptr owns the object yet.
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  monitor_ = client_->Monitor([weak](const std::shared_ptr<eventbus::Client>& c) {
    c->Done().Recv();
    if (auto self = weak.lock()) self->Shutdown();
  });
}

void TrackerImpl::ArmSelfCheckLocked() {
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  timer_ = clock_->AfterFunc(kSelfCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lk(self->mu_);
    // Stopping a timer does not recall a callback already waiting for mu_. Without this test it
    // would arm the next self-check after Shutdown.
    if (self->closed_) return;
    self->SelfCheckLocked();
    self->ArmSelfCheckLocked();
  });
}

void TrackerImpl::Shutdown() {
  MutexLock lk(mu_);
  closed_ = true;
  for (auto& [w, t] : pending_visible_timers_) t.ctl->Stop();
  pending_visible_timers_.clear();
  if (timer_) timer_->Stop();
  if (warming_up_timer_) warming_up_timer_->Stop();
}

void TrackerImpl::Publish(Change c) {
  if (closed_) return;
  publisher_->Publish(std::move(c));
}

void TrackerImpl::StopVisibilityTimerLocked(const Warnable* w) {
  auto it = pending_visible_timers_.find(w);
  if (it == pending_visible_timers_.end()) return;
  it->second.ctl->Stop();
  pending_visible_timers_.erase(it);
}

void TrackerImpl::SetUnhealthyLocked(const Warnable* w, Args args) {
  if (w == nullptr) return;
  const Time now = Now();
  std::optional<WarningState> prev;
  if (auto it = warnable_val_.find(w); it != warnable_val_.end()) prev = it->second;
  const Time broken_since = prev ? prev->BrokenSince : now;
  if (!prev) warnables_.push_back(w);
  WarningState ws{broken_since, std::move(args)};
  warnable_val_[w] = ws;
  // Setting an equal state again publishes nothing and leaves a pending timer with its first
  // deadline.
  if (prev && prev->Equal(ws)) return;

  UnhealthyState us = UnhealthyStateLocked(w, ws);
  // A pending change from an earlier set is stale now: this set replaces it.
  StopVisibilityTimerLocked(w);
  if (w->IsVisible(&ws, [now] { return now; })) {
    Publish(Change{false, true, w, std::move(us)});
    return;
  }
  const uint64_t gen = ++timer_gen_;
  std::weak_ptr<TrackerImpl> weak = weak_from_this();
  Change change{false, true, w, std::move(us)};
  // Waits only for the rest of the delay: with TimeToVisible at 10 s and the fault 4 s old, the
  // timer runs 6 s.
  auto ctl = clock_->AfterFunc(w->TimeToVisible - now.Sub(broken_since), [weak, w, gen, change] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lk(self->mu_);
    auto it = self->pending_visible_timers_.find(w);
    // A replaced timer's callback may already be waiting for mu_. It then finds no entry or a
    // newer gen, and must not publish its old change.
    if (it == self->pending_visible_timers_.end() || it->second.gen != gen) return;
    self->pending_visible_timers_.erase(it);
    if (self->warnable_val_.count(w) != 0) self->Publish(change);
  });
  // A callback that fires at once still waits for mu_, so it finds this entry.
  pending_visible_timers_[w] = PendingTimer{std::move(ctl), gen};
}

void TrackerImpl::SetHealthyLocked(const Warnable* w) {
  if (w == nullptr) return;
  auto it = warnable_val_.find(w);
  if (it == warnable_val_.end()) return;
  WarningState ws = std::move(it->second);
  warnable_val_.erase(it);
  StopVisibilityTimerLocked(w);
  const Time now = Now();
  // The saved state decides whether the warning had become visible. If not, it is cleared without
  // a change.
  if (w->IsVisible(&ws, [now] { return now; })) Publish(Change{false, true, w, std::nullopt});
}

// A warnable that is not set is healthy, and one that is set counts as healthy while a dependency
// is effectively unhealthy. Dependencies must not form a cycle, or the recursion may not end.
bool TrackerImpl::IsEffectivelyHealthyLocked(const Warnable* w) {
  if (warnable_val_.count(w) == 0) return true;
  for (const Warnable* dep : w->DependsOn) {
    if (!IsEffectivelyHealthyLocked(dep)) return true;
  }
  return false;
}

void TrackerImpl::SetErrLocked(const std::string& sys, Error err) {
  if (!sys_err_) sys_err_.emplace();
  auto it = sys_err_->find(sys);
  // Only the presence of an error is compared. A system's first report has no entry, so it leads
  // to re-evaluation even without an error.
  if (it != sys_err_->end() && static_cast<bool>(it->second) == static_cast<bool>(err)) {
    // Same status: keep the newest text, nothing to re-derive.
    if (err) it->second = std::move(err);
    return;
  }
  (*sys_err_)[sys] = std::move(err);
  ReEvaluateLocked();
}

// ---- the handle ----

Tracker NewTracker(std::shared_ptr<eventbus::Bus> bus, std::shared_ptr<qvtime::Clock> clock) {
  HV_CHECK(bus != nullptr, "no eventbus set");
  if (clock == nullptr) clock = std::make_shared<qvtime::DefaultClock>();
  auto impl = std::make_shared<TrackerImpl>(std::move(clock), bus->Client("health.Tracker"));
  impl->Start();
  return Tracker(std::move(impl));
}

void Tracker::SetUnhealthy(const Warnable* w, Args args) const {
  if (!impl_) return WarnNilTracker();
  MutexLock lk(impl_->mu_);
  impl_->SetUnhealthyLocked(w, std::move(args));
}

void Tracker::SetHealthy(const Warnable* w) const {
  if (!impl_) return WarnNilTracker();
  MutexLock lk(impl_->mu_);
  impl_->SetHealthyLocked(w);
}

bool Tracker::IsUnhealthy(const Warnable* w) const {
  if (!impl_) {
    WarnNilTracker();
    return false;
  }
  MutexLock lk(impl_->mu_);
  // Tells whether w is set, regardless of visibility and dependencies.
  return impl_->warnable_val_.count(w) != 0;
}

void Tracker::SetErr(std::string_view sys, Error err) const {
  if (!impl_) return WarnNilTracker();
  MutexLock lk(impl_->mu_);
  impl_->SetErrLocked(std::string(sys), std::move(err));
}

Error Tracker::GetErr(std::string_view sys) const {
  if (!impl_) {
    WarnNilTracker();
    return Error();
  }
  MutexLock lk(impl_->mu_);
  if (!impl_->sys_err_) return Error();
  auto it = impl_->sys_err_->find(std::string(sys));
  return it == impl_->sys_err_->end() ? Error() : it->second;
}

void Tracker::WaitShutdownForTest() const {
  // Waits without mu_, because Shutdown needs that lock to finish.
  if (impl_) impl_->monitor_.Wait();
}

void Tracker::ProbeLocks() const {
  if (!impl_) return WarnNilTracker();
  MutexLock lk(impl_->mu_);
}

health::ReceiveFuncStats* Tracker::ReceiveFuncStats(ReceiveFunc f) const {
  if (!impl_) {
    WarnNilTracker();
    return nullptr;
  }
  const int i = static_cast<int>(f);
  HV_CHECK(i >= 0 && i < 3, "health: receive function index out of range");
  // The pointer leads into the tracker's own array, so it must not be used after the tracker is
  // gone.
  return &impl_->receive_funcs_[static_cast<size_t>(i)];
}

void Tracker::SetMetricsRegistry(usermetric::Registry* r) const {
  HV_CHECK(impl_ != nullptr, "health: SetMetricsRegistry needs a tracker");
  if (r == nullptr) return;
  MutexLock lk(impl_->metrics_mu_);
  // A second call keeps the first gauge, even with another registry.
  if (impl_->metric_health_message_) return;
  auto m = usermetric::NewMultiLabelMapWithRegistry<metricHealthMessageLabel>(
      *r, "corvaned_health_messages", "gauge", "Number of health messages broken down by type.");
  // The tracker owns the map that holds this callback, so a strong pointer here would form a cycle
  // and keep both alive.
  std::weak_ptr<TrackerImpl> weak = impl_;
  m->Set(metricHealthMessageLabel{"warning"}, std::make_shared<metrics::FuncVar>([weak] {
           auto self = weak.lock();
           if (!self) return metrics::FuncValue::Int(0);
           MutexLock lk(self->mu_);
           self->UpdateBuiltinWarnablesLocked();
           return metrics::FuncValue::Int(static_cast<int64_t>(self->StringsLocked().size()));
         }));
  impl_->metric_health_message_ = std::move(m);
}

}  // namespace halvern::health
