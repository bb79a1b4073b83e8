// File: ipn/ipnlocal/policy_overrides.h
//
// Where the user has, for now, overridden the system policy: turned the node
// off although the policy keeps it always on (with the timer that turns it
// back on after the policy's reconnect delay), or chosen an exit node
// although the policy names one. The backend reads them when it reconciles
// preferences with the policy; a policy change or a new login clears them.
//
// Thread safety. Any method may be called from any task. mu_ guards the
// record and is below every other lock: the backend calls in with its mu_
// held, and the record calls nothing while holding mu_ but the timers' Stop.
//
// Lifetime. A member of the backend. The reconnect timer is the backend's
// (its callback holds the backend weakly); the record only keeps and stops it.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "qvtime/clock.h"

namespace halvern::ipnlocal {

class policyOverrides {
 public:
  bool AlwaysOnOverridden() const HV_EXCLUDES(mu_);
  // The user turned the node off under the always-on policy.
  void OverrideAlwaysOn() HV_EXCLUDES(mu_);
  // Forgets the always-on override; stopReconnect stops its timer too.
  void ClearAlwaysOnOverride(bool stopReconnect) HV_EXCLUDES(mu_);

  bool ExitNodePolicyOverridden() const HV_EXCLUDES(mu_);
  void SetExitNodePolicyOverridden(bool v) HV_EXCLUDES(mu_);

  // Replaces the reconnect timer, stopping the one before.
  void SetReconnectTimer(std::shared_ptr<qvtime::TimerController> t) HV_EXCLUDES(mu_);
  // Forgets t when it is still the reconnect timer; whether it was (the
  // timer's own callback asks, a replaced timer does nothing).
  bool TakeReconnectTimer(const std::shared_ptr<qvtime::TimerController>& t) HV_EXCLUDES(mu_);
  void StopReconnectTimer() HV_EXCLUDES(mu_);
  bool ReconnectArmed() const HV_EXCLUDES(mu_);

 private:
  void stopReconnectLocked() HV_REQUIRES(mu_);

  mutable Mutex mu_;
  bool alwaysOn_ HV_GUARDED_BY(mu_) = false;
  bool exitNodePolicy_ HV_GUARDED_BY(mu_) = false;
  std::shared_ptr<qvtime::TimerController> reconnect_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::ipnlocal
