// The built-in warnings: the inputs that feed them and the evaluation that
// derives them.
#include <string>
#include <utility>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "health/tracker_internal.h"
#include "health/warnings.h"
#include "runtime/context.h"
#include "version/version.h"

namespace halvern::health {
namespace {

// The knob is registered on the first call only. Its reader lives in a heap object that is never
// deleted, so no static destructor can remove it while a late evaluation still uses it.
const std::function<std::string()>& FakeHealthErrorKnob() {
  static const auto* knob = new std::function<std::string()>(envknob::RegisterString("QV_DEBUG_FAKE_HEALTH_ERROR"));
  return *knob;
}

// Gives an empty string for a region that the relay map does not name, so the caller can still
// fill in the name argument.
std::string RegionName(const std::map<int, std::string>& names, int region) {
  auto it = names.find(region);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

// Runs both from the timer set in SetIPNStateLocked and at the start of each evaluation, so an
// evaluation can end the warning even if the timer is late. A zero start time means that no
// warm-up was begun, and nothing is changed.
void TrackerImpl::CheckWarmingUpLocked(Time now) {
  // At or after the end, so the 5-second timer's own check ends it.
  if (!ipn_want_running_last_true_.IsZero() && !now.Before(ipn_want_running_last_true_.Add(kWarmingUpPeriod))) {
    SetHealthyLocked(WarmingUpWarnable());
  }
}

void TrackerImpl::UpdateIPForwardingLocked() {
  // An empty function counts as not broken. The check runs with the tracker mutex held, at every
  // evaluation, so it should be quick and must not call back into this tracker.
  if (is_ip_forwarding_broken_ && is_ip_forwarding_broken_()) {
    SetUnhealthyLocked(IPForwardingWarnable(), {});
  } else {
    SetHealthyLocked(IPForwardingWarnable());
  }
}

void TrackerImpl::SelfCheckLocked() {
  for (ReceiveFuncStats& rf : receive_funcs_) {
    const uint64_t n = rf.numCalls_.load(std::memory_order_relaxed);
    // Missing means no new call since the previous check and no call in progress. With 40 calls at
    // both checks, a function blocked inside its 40th call is fine, while one that has returned
    // and was not called again is missing. A function that was never called compares 0 with 0 and
    // is missing too.
    rf.missing_ = n == rf.prevNumCalls_ && !rf.inCall_.load(std::memory_order_relaxed);
    rf.prevNumCalls_ = n;
  }
  ReEvaluateLocked();
}

// Keeps the warm-up start time, which is set when wanting to run goes from off to on and zeroed
// when it goes off. Reaching "Running" clears the warning but keeps the start time, so the grace
// that steps 7 and 8 derive from it still runs to its end.
void TrackerImpl::SetIPNStateLocked(const std::string& state, bool want_running) {
  const bool prev_want = ipn_want_running_;
  ipn_state_ = state;
  ipn_want_running_ = want_running;
  if (state == "Running") {
    SetHealthyLocked(WarmingUpWarnable());
  } else if (!want_running) {
    ipn_want_running_last_true_ = Time();
  } else if (!prev_want && ipn_want_running_last_true_.IsZero()) {
    ipn_want_running_last_true_ = Now();
    SetUnhealthyLocked(WarmingUpWarnable(), {});
    // Turning off leaves the old timer pending, so it is stopped here. With a 5-second period, on
    // at 0 s, off at 2 s and on again at 3 s, the warm-up ends at 8 s. Should the old timer still
    // fire at 5 s, CheckWarmingUpLocked measures from 3 s and changes nothing.
    if (warming_up_timer_) warming_up_timer_->Stop();
    // The timer holds a weak reference so that a pending one does not keep the tracker alive. The
    // callback takes the mutex itself and then looks at closed_, because shutdown may have
    // happened while it waited.
    std::weak_ptr<TrackerImpl> weak = weak_from_this();
    warming_up_timer_ = clock_->AfterFunc(kWarmingUpPeriod, [weak] {
      auto self = weak.lock();
      if (!self) return;
      MutexLock lk(self->mu_);
      if (self->closed_) return;
      self->CheckWarmingUpLocked(self->Now());
    });
  }
  ReEvaluateLocked();
}

// Runs the steps in order against one reading of the clock. Steps 9 to 12 return as soon as they
// find their problem: the steps after them do not run, and their warnings are left in the state
// they had. A new step must therefore be placed with care: before step 9 it runs at every
// evaluation, after step 12 only when all four pass.
void TrackerImpl::UpdateBuiltinWarnablesLocked() {
  const Time now = Now();

  // 1. Warming up.
  CheckWarmingUpLocked(now);

  // 2. Updates.
  const Warnable* update = nullptr;
  if (check_for_updates_ && latest_version_ && !latest_version_->RunningLatest &&
      !latest_version_->LatestVersion.empty()) {
    // An urgent security update is reported even when updates are applied automatically; an
    // ordinary one is left out in that case.
    if (latest_version_->UrgentSecurityUpdate) {
      update = SecurityUpdateAvailableWarnable();
    } else if (!apply_updates_.EqualBool(true)) {
      update = UpdateAvailableWarnable();
    }
  }
  if (update != nullptr) {
    // update is non-null only if latest_version_ was present above, so the dereference here is
    // valid.
    SetUnhealthyLocked(update, {{std::string(kArgCurrentVersion), version::Short()},
                                {std::string(kArgAvailableVersion), latest_version_->LatestVersion}});
  } else {
    SetHealthyLocked(UpdateAvailableWarnable());
    SetHealthyLocked(SecurityUpdateAvailableWarnable());
  }

  // 3. Unstable build (never cleared).
  if (version::IsUnstableBuild()) {
    SetUnhealthyLocked(UnstableWarnable(), {{std::string(kArgCurrentVersion), version::Short()}});
  }

  // 4. Network.
  if (any_interface_up_.EqualBool(false)) {
    SetUnhealthyLocked(NetworkStatusWarnable(), {});
  } else {
    SetHealthyLocked(NetworkStatusWarnable());
  }

  // 5. IP forwarding.
  UpdateIPForwardingLocked();

  // 6. Local log configuration.
  if (local_log_config_err_) {
    SetUnhealthyLocked(LocalLogConfigWarnable(), {{std::string(kArgError), local_log_config_err_.Message()}});
  } else {
    SetHealthyLocked(LocalLogConfigWarnable());
  }

  // 7 and 8. Home relay and the connection to it. Step 8 may set again
  // what step 7 cleared; deciding both first and applying the outcome once
  // keeps an unchanged problem from being cleared and set anew (a pair of
  // fresh events, a new BrokenSince) at every evaluation.
  struct Decision {
    // kKeep, the default, leaves the warning exactly as it is. A later Clear or Set replaces an
    // earlier one, and Clear also drops its arguments.
    enum { kKeep, kClear, kSet } op = kKeep;
    Args args;
    void Clear() {
      op = kClear;
      args.clear();
    }
    void Set(Args a) {
      op = kSet;
      args = std::move(a);
    }
  };
  Decision no_home, no_conn, timed_out;
  const bool recently_on = !ipn_want_running_last_true_.IsZero() &&
                           now.Sub(ipn_want_running_last_true_) < kWarmingUpPeriod;
  // During warm-up or outside a map poll, all three problems start out cleared. Step 8 still runs
  // and can override this for the connection and the timeout once a home region is known.
  if (recently_on || !in_map_poll_) {
    no_home.Clear();
    no_conn.Clear();
    timed_out.Clear();
  } else if (!ipn_want_running_ || zuzu_homeless_ || zuzu_home_region_ != 0) {
    // Region 0 means no home. Only no_home is decided here; the other two stay at kKeep until step
    // 8.
    no_home.Clear();
  } else {
    no_home.Set({});
  }
  if (zuzu_home_region_ != 0) {
    const int home = zuzu_home_region_;
    const std::string id = std::to_string(home);
    const std::string name = RegionName(zuzu_region_names_, home);
    auto conn = zuzu_region_connected_.find(home);
    if (conn != zuzu_region_connected_.end() && conn->second) {
      no_conn.Clear();
      // Silence counts from the last frame, or from when the connection was
      // made when no frame came since.
      Time heard;
      if (auto it = zuzu_region_last_frame_.find(home); it != zuzu_region_last_frame_.end()) heard = it->second;
      // Frames from an earlier connection must not count as silence in this one. With a last frame
      // at 60 s and a reconnect at 100 s, the silence at 110 s is 10 s, not 50 s.
      if (auto it = zuzu_region_connected_since_.find(home);
          it != zuzu_region_connected_since_.end() && it->second.After(heard)) {
        heard = it->second;
      }
      const Duration silent = now.Sub(heard);
      if (silent >= kZUZUTimeout) {
        timed_out.Set({{std::string(kArgZUZURegionID), id},
                       {std::string(kArgZUZURegionName), name},
                       {std::string(kArgDuration), FormatDuration(RoundToSeconds(silent))}});
      } else {
        timed_out.Clear();
      }
    } else {
      // timed_out is not touched here, so unless step 7 cleared it, a timeout warning already
      // present survives the loss of the connection.
      no_conn.Set({{std::string(kArgZUZURegionID), id}, {std::string(kArgZUZURegionName), name}});
    }
  } else {
    no_conn.Clear();
  }
  for (auto [w, d] : {std::pair{NoZUZUHomeWarnable(), &no_home}, std::pair{NoZUZUConnectionWarnable(), &no_conn},
                      std::pair{ZUZUTimeoutWarnable(), &timed_out}}) {
    if (d->op == Decision::kSet) SetUnhealthyLocked(w, std::move(d->args));
    if (d->op == Decision::kClear) SetHealthyLocked(w);
  }

  // 9. Want-running.
  if (!ipn_want_running_) {
    SetUnhealthyLocked(IPNStateWarnable(), {{std::string(kArgState), ipn_state_}});
    return;
  }
  SetHealthyLocked(IPNStateWarnable());

  // 10. Login.
  if (last_login_err_) {
    // A cancelled login still sets the warning and ends the evaluation, but its error argument
    // carries no text.
    std::string text = Is(last_login_err_, ErrContextCanceled()) ? std::string() : last_login_err_.Message();
    SetUnhealthyLocked(LoginStateWarnable(), {{std::string(kArgError), text}});
    return;
  }
  SetHealthyLocked(LoginStateWarnable());

  // 11. Map poll.
  if (!in_map_poll_ && (last_map_poll_ended_at_.IsZero() || now.Sub(last_map_poll_ended_at_) > kMapPollGrace)) {
    SetUnhealthyLocked(NotInMapPollWarnable(), {});
    return;
  }
  SetHealthyLocked(NotInMapPollWarnable());

  // 12. Map responses.
  const Duration since_map = RoundToSeconds(now.Sub(last_streamed_map_response_));
  if (since_map > kMapResponseTimeout) {
    SetUnhealthyLocked(MapResponseTimeoutWarnable(), {{std::string(kArgDuration), FormatDuration(since_map)}});
    return;
  }
  SetHealthyLocked(MapResponseTimeoutWarnable());

  // 13. Receive functions.
  const ReceiveFuncStats* missing = nullptr;
  // Only the first missing function is named. The missing_ flags change in SelfCheckLocked alone,
  // so evaluations between two checks reuse the last result.
  for (const ReceiveFuncStats& rf : receive_funcs_) {
    if (rf.missing_) {
      missing = &rf;
      break;
    }
  }
  if (missing != nullptr) {
    SetUnhealthyLocked(MagicsockReceiveFuncWarnable(), {{std::string(kArgMagicsockFunctionName), missing->Name()}});
  } else {
    SetHealthyLocked(MagicsockReceiveFuncWarnable());
  }

  // 14. Subsystem errors.
  if (sys_err_) {
    for (const auto& [sys, err] : *sys_err_) {
      const Warnable* w = SubsystemWarnable(sys);
      if (err) {
        // The error goes under kArgLegacyError because that is the argument the Text function of
        // the subsystem Warnables reads.
        SetUnhealthyLocked(w, {{std::string(kArgLegacyError), err.Message()}});
      } else {
        SetHealthyLocked(w);
      }
    }
  }

  // 15. Relay region problems: one warning, carrying the highest region's
  // problem, set once so that repeated evaluations change nothing.
  if (zuzu_region_health_problem_.empty()) {
    SetHealthyLocked(ZUZURegionErrorWarnable());
  } else {
    // The map is ordered by region ID, so rbegin is the highest: with problems in regions 2 and 9,
    // region 9 is reported. The empty check above is what makes the dereference valid.
    const auto& [region, problem] = *zuzu_region_health_problem_.rbegin();
    SetUnhealthyLocked(ZUZURegionErrorWarnable(),
                       {{std::string(kArgZUZURegionID), std::to_string(region)}, {std::string(kArgError), problem}});
  }

  // 16. Coordination-server messages.
  if (control_messages_ != last_notified_control_messages_) {
    last_notified_control_messages_ = control_messages_;
    Publish(Change{true, false, nullptr, std::nullopt});
  }

  // 17. Configuration from disk: nothing in this system records an error.
  SetHealthyLocked(ApplyDiskConfigWarnable());

  // 18. TLS: like region problems, the last server by name.
  if (tls_connection_errors_.empty()) {
    SetHealthyLocked(TLSConnectionFailedWarnable());
  } else {
    const auto& [server, err] = *tls_connection_errors_.rbegin();
    SetUnhealthyLocked(TLSConnectionFailedWarnable(),
                       {{std::string(kArgServerName), server}, {std::string(kArgError), err.Message()}});
  }

  // 19. Test warning.
  const std::string fake = FakeHealthErrorKnob()();
  if (warnables_.empty() && !fake.empty()) {
    SetUnhealthyLocked(TestWarnable(), {{std::string(kArgError), fake}});
  } else {
    SetHealthyLocked(TestWarnable());
  }
}

// ---- inputs ----

#define HV_TRACKER_LOCK_OR(ret)  \
  if (!impl_) {                  \
    WarnNilTracker();            \
    return ret;                  \
  }                              \
  MutexLock lk(impl_->mu_)

void Tracker::SetIPNState(const std::string& state, bool want_running) const {
  // Expands to several statements and leaves the lock held until the function returns, so it
  // cannot be the body of an unbraced if. The argument is what the absent tracker answers; it is
  // empty in void functions.
  HV_TRACKER_LOCK_OR();
  impl_->SetIPNStateLocked(state, want_running);
}

void Tracker::SetControlHealth(std::map<DisplayMessageID, DisplayMessage> msgs) const {
  HV_TRACKER_LOCK_OR();
  impl_->control_messages_ = std::move(msgs);
  impl_->ReEvaluateLocked();
}

// Sets the response time and the poll flag together, which steps 11 and 12 read as a pair.
void Tracker::GotStreamedMapResponse() const {
  HV_TRACKER_LOCK_OR();
  impl_->last_streamed_map_response_ = impl_->Now();
  impl_->in_map_poll_ = true;
  impl_->ReEvaluateLocked();
}

void Tracker::SetOutOfPollNetMap() const {
  HV_TRACKER_LOCK_OR();
  // Repeated calls must not move the end time, or the grace of step 11 would start over with each
  // one.
  if (!impl_->in_map_poll_) return;
  impl_->in_map_poll_ = false;
  impl_->last_map_poll_ended_at_ = impl_->Now();
  impl_->ReEvaluateLocked();
}

bool Tracker::GetInPollNetMap() const {
  HV_TRACKER_LOCK_OR(false);
  return impl_->in_map_poll_;
}

// Records nothing; it only triggers an evaluation.
void Tracker::NoteMapRequestHeard() const {
  HV_TRACKER_LOCK_OR();
  impl_->ReEvaluateLocked();
}

void Tracker::SetMagicSockZUZUHome(int region, bool homeless) const {
  HV_TRACKER_LOCK_OR();
  impl_->zuzu_home_region_ = region;
  impl_->zuzu_homeless_ = homeless;
  impl_->ReEvaluateLocked();
}

void Tracker::SetZUZURegionConnectedState(int region, bool connected) const {
  HV_TRACKER_LOCK_OR();
  auto& was = impl_->zuzu_region_connected_[region];
  // The time is taken only on the change to connected. A repeated report of a live connection
  // keeps the first time, as renewing it would hide silence from step 8.
  if (connected && !was) impl_->zuzu_region_connected_since_[region] = impl_->Now();
  if (!connected) impl_->zuzu_region_connected_since_.erase(region);
  was = connected;
  impl_->ReEvaluateLocked();
}

void Tracker::SetZUZURegionHealth(int region, const std::string& problem) const {
  HV_TRACKER_LOCK_OR();
  // An empty problem removes the entry, so the map holds real problems only and step 15 can rely
  // on empty().
  if (problem.empty()) {
    impl_->zuzu_region_health_problem_.erase(region);
  } else {
    impl_->zuzu_region_health_problem_[region] = problem;
  }
  impl_->ReEvaluateLocked();
}

void Tracker::NoteZUZURegionReceivedFrame(int region) const {
  HV_TRACKER_LOCK_OR();
  impl_->zuzu_region_last_frame_[region] = impl_->Now();
  impl_->ReEvaluateLocked();
}

Time Tracker::GetZUZURegionReceivedTime(int region) const {
  HV_TRACKER_LOCK_OR(Time());
  auto it = impl_->zuzu_region_last_frame_.find(region);
  return it == impl_->zuzu_region_last_frame_.end() ? Time() : it->second;
}

void Tracker::SetZUZUMap(std::map<int, std::string> region_names) const {
  HV_TRACKER_LOCK_OR();
  impl_->zuzu_region_names_ = std::move(region_names);
  impl_->ReEvaluateLocked();
}

void Tracker::SetAnyInterfaceUp(bool up) const {
  HV_TRACKER_LOCK_OR();
  impl_->any_interface_up_.Set(up);
  impl_->ReEvaluateLocked();
}

// Sets the warning directly. No step of the evaluation touches it, so the last call stands.
void Tracker::SetUDP4Unbound(bool unbound) const {
  HV_TRACKER_LOCK_OR();
  if (unbound) {
    impl_->SetUnhealthyLocked(NoUDP4BindWarnable(), {});
  } else {
    impl_->SetHealthyLocked(NoUDP4BindWarnable());
  }
}

void Tracker::SetAuthRoutineInError(Error err) const {
  HV_TRACKER_LOCK_OR();
  // Repeated success costs no evaluation, but an error always leads to one, even over an earlier
  // error.
  if (!err && !impl_->last_login_err_) return;
  impl_->last_login_err_ = std::move(err);
  impl_->ReEvaluateLocked();
}

void Tracker::SetLatestVersion(std::optional<ClientVersion> v) const {
  HV_TRACKER_LOCK_OR();
  impl_->latest_version_ = std::move(v);
  impl_->ReEvaluateLocked();
}

void Tracker::SetAutoUpdatePrefs(bool check, opt::Bool apply) const {
  HV_TRACKER_LOCK_OR();
  if (impl_->check_for_updates_ == check && impl_->apply_updates_ == apply) return;
  impl_->check_for_updates_ = check;
  impl_->apply_updates_ = std::move(apply);
  impl_->ReEvaluateLocked();
}

// Only stores the error; the warning follows at the next evaluation, in step 6.
void Tracker::SetLocalLogConfigHealth(Error err) const {
  HV_TRACKER_LOCK_OR();
  impl_->local_log_config_err_ = std::move(err);
}

// Keeps one error per server, and a nil error removes that server's entry. The warning follows
// when an evaluation reaches step 18.
void Tracker::SetTLSConnectionError(const std::string& server, Error err) const {
  HV_TRACKER_LOCK_OR();
  if (err) {
    impl_->tls_connection_errors_[server] = std::move(err);
  } else {
    impl_->tls_connection_errors_.erase(server);
  }
}

// Applies the new check at once without a full evaluation. An empty function removes the check and
// so clears the warning.
void Tracker::SetIPForwardingCheck(std::function<bool()> is_broken) const {
  HV_TRACKER_LOCK_OR();
  impl_->is_ip_forwarding_broken_ = std::move(is_broken);
  impl_->UpdateIPForwardingLocked();
}

bool Tracker::HasIPForwardingCheck() const {
  HV_TRACKER_LOCK_OR(false);
  return static_cast<bool>(impl_->is_ip_forwarding_broken_);
}

// Asking also records a dial at the current time, so this is not a plain getter. With no earlier
// dial the first call answers false, and a second one right after it answers true.
bool Tracker::LastNoiseDialWasRecent() const {
  HV_TRACKER_LOCK_OR(false);
  const Time now = impl_->Now();
  const bool recent = !impl_->last_noise_dial_.IsZero() && now.Sub(impl_->last_noise_dial_) < kNoiseDialRecent;
  impl_->last_noise_dial_ = now;
  return recent;
}

#undef HV_TRACKER_LOCK_OR

}  // namespace halvern::health
