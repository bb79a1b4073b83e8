/*
 * Two flags and one timer, each read and changed under mu_ within a single method call.
 * ClearAlwaysOnOverride and StopReconnectTimer share stopReconnectLocked, which expects the lock
 * to be held already.
 */
#include "ipn/ipnlocal/policy_overrides.h"

namespace halvern::ipnlocal {

bool policyOverrides::AlwaysOnOverridden() const {
  MutexLock l(mu_);
  return alwaysOn_;
}

void policyOverrides::OverrideAlwaysOn() {
  MutexLock l(mu_);
  alwaysOn_ = true;
}

void policyOverrides::ClearAlwaysOnOverride(bool stopReconnect) {
  MutexLock l(mu_);
  alwaysOn_ = false;
  if (stopReconnect) stopReconnectLocked();
}

bool policyOverrides::ExitNodePolicyOverridden() const {
  MutexLock l(mu_);
  return exitNodePolicy_;
}

void policyOverrides::SetExitNodePolicyOverridden(bool v) {
  MutexLock l(mu_);
  exitNodePolicy_ = v;
}

void policyOverrides::SetReconnectTimer(std::shared_ptr<qvtime::TimerController> t) {
  MutexLock l(mu_);
  if (reconnect_) reconnect_->Stop();
  reconnect_ = std::move(t);
}

bool policyOverrides::TakeReconnectTimer(const std::shared_ptr<qvtime::TimerController>& t) {
  MutexLock l(mu_);
  // An expired weak pointer arrives here as null; without the null test it would equal an empty
  // reconnect_ and count as a match.
  if (!t || reconnect_ != t) return false;
  reconnect_.reset();
  return true;
}

void policyOverrides::StopReconnectTimer() {
  MutexLock l(mu_);
  stopReconnectLocked();
}

bool policyOverrides::ReconnectArmed() const {
  MutexLock l(mu_);
  return reconnect_ != nullptr;
}

// Dropping the pointer after Stop makes a second call do nothing.
void policyOverrides::stopReconnectLocked() {
  if (reconnect_) {
    reconnect_->Stop();
    reconnect_.reset();
  }
}

}  // namespace halvern::ipnlocal
