/*
 * Switches a component's verbose logging on or off, stores the deadline and arms a timer to end
 * it. Everything happens under one mutex, so the switch, the remembered deadline and the timer
 * agree.
 */
#include "ipn/ipnlocal/component_logging.h"

#include "base/sprintf.h"
#include "qvd/system.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

Error componentDebugLogging::Set(const std::string& component, Time until) {
  MutexLock l(mu_);
  // No socket-statistics logger exists in this system, so "sockstats" has
  // no switch; nor has "magicsock" without a magic socket.
  std::function<void(bool)> setEnabled;
  auto magic = sys_->MagicSock.GetOK().first;
  if (component == "magicsock" && magic) {
    // Weak: a timer may outlive the socket.
    setEnabled = [wm = std::weak_ptr<magicsock::Conn>(magic)](bool on) {
      if (auto m = wm.lock()) m->SetDebugLoggingEnabled(on);
    };
  } else if (component == "syspolicy") {
    setEnabled = [polc = polc_](bool on) { polc->SetDebugLoggingEnabled(on); };
  } else {
    // Returns before the store or the timers are touched, so an unknown name leaves no trace.
    return Errorf("unknown component %q", component);
  }
  (void)ipn::PutStoreInt(*store_, Sprintf("_debug_%s_until", component), until.IsZero() ? 0 : until.Unix());

  const Time now = clock_->Now();
  const bool on = now.Before(until);
  setEnabled(on);
  if (on) {
    // Rounded for the log line only: 89.6s left prints as 90s, while the timer gets the exact
    // duration.
    const Duration left = std::chrono::round<std::chrono::seconds>(until.Sub(now));
    logf_("debugging logging for component %q enabled for %v (until %v)", component, left,
          until.UTC().FormatRFC3339Nano());
  } else {
    logf_("debugging logging for component %q disabled", component);
  }
  state& st = until_[component];
  if (st.timer) st.timer->Stop();
  st.until = until;
  st.timer = nullptr;
  if (on) {
    st.timer = clock_->AfterFunc(until.Sub(now), [w = weak_from_this(), component, until, setEnabled] {
      auto self = w.lock();
      if (!self) return;
      MutexLock l(self->mu_);
      auto it = self->until_.find(component);
      // A timer that already fired may be waiting for mu_ while Set moves the deadline, say from
      // 12:00 to 12:05. It then finds a different deadline and must not switch the logging off.
      if (it == self->until_.end() || !(it->second.until == until)) return;
      setEnabled(false);
      self->logf_("debugging logging for component %q disabled (by timer)", component);
    });
  }
  return Error();
}

Time componentDebugLogging::Get(const std::string& component) {
  MutexLock l(mu_);
  auto it = until_.find(component);
  // Entries stay in the map after they expire, so a past deadline has to be reported as none here.
  if (it == until_.end() || it->second.until.Before(clock_->Now())) return Time();
  return it->second.until;
}

}  // namespace halvern::ipnlocal
