// Test support for the backend's lifecycle (tests only): access to the
// watchdog, link-reaction, profile-path and disk-cache parts of the backend's
// record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal::testing {

// Static functions, so a test needs no instance. Those that touch state guarded by mu_ lock it
// themselves and must be called without it.
struct LifecycleAccess {
  static bool refreshAutoExitNode(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.refreshAutoExitNode_;
  }
  // The backend calls f at the end of a home relay update with mu_ held, so f must not call
  // anything that locks mu_.
  static void setHomeZUZUHook(LocalBackend& b, std::function<void(const magicsock::HomeZUZUChanged&)> f) {
    b.homeZUZUUpdateTestHook_.Store(
        std::make_shared<const std::function<void(const magicsock::HomeZUZUChanged&)>>(std::move(f)));
  }
  // Reads the atomic that onHomeZUZUUpdateLocked swaps, on whichever node backend is current, and
  // so needs no lock.
  static int64_t homeZUZU(LocalBackend& b) { return b.currentNode()->homeZUZU.load(); }
  static void runDeadlockProbe(LocalBackend& b) { b.deadlock_->RunProbe(); }
  static void doneDeadlockCheck(LocalBackend& b) { b.deadlock_->Done(); }
  static bool deadlockProbing(LocalBackend& b) { return b.deadlock_->Probing(); }
  static int64_t deadlockChecksInFlight(LocalBackend& b) { return b.deadlock_->ChecksInFlight(); }
  // The duration and the empty status are fixed, so only the client varies between calls.
  static void handleNetmapExpiry(LocalBackend& b, controlclient::Client& c) {
    b.handleNetmapExpiry(&c, 0, kSecond, controlclient::Status{});
  }
  static bool reportTimerArmed(LocalBackend& b) { return b.deadlock_->ReportTimerArmed(); }
  static Result<std::string> profileDataPath(LocalBackend& b, const ipn::ProfileID& id,
                                     const std::vector<std::string>& elems = {}) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.profileDataPathLocked(id, elems);
  }
  static Result<std::string> profileMkdirAll(LocalBackend& b, const ipn::ProfileID& id,
                                             const std::vector<std::string>& elems = {})
      HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.profileMkdirAllLocked(id, elems);
  }
  // Replaces the disk cache by one over the stores open makes.
  static void setDiskCacheStore(LocalBackend& b, OpenStoreFunc open) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Assigning destroys any earlier cache right here, with mu_ held.
    b.diskCache_ = std::make_unique<QueuedDiskCache>(b.logf_, std::move(open));
  }
  static void flushDiskCache(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Without a cache there is nothing to flush and the call does nothing. The flush itself runs
    // under mu_.
    if (b.diskCache_) b.diskCache_->Flush();
  }
  static void updateWarnSync(LocalBackend& b, const ipn::Prefs& p) { b.updateWarnSync(ipn::PrefsView(p)); }
  static void updateNoSNATExitNodeWarning(LocalBackend& b, const ipn::Prefs& p) {
    b.updateNoSNATExitNodeWarning(ipn::PrefsView(p));
  }
  static void updateSELinuxHealthWarning(LocalBackend& b) { b.updateSELinuxHealthWarning(); }
  // Tells whether a plan is stored, not what it holds: the empty plan from setDialPlan already
  // makes this true.
  static bool hasDialPlan(LocalBackend& b) { return b.dialPlan_->Load() != nullptr; }
  static void setDialPlan(LocalBackend& b) { b.dialPlan_->Store(std::make_shared<corvcfg::ControlDialPlan>()); }
};

// Whether the health tracker currently reports the warning of that code.
inline bool HasWarning(LocalBackend& b, const std::string& code) {
  // Works on a snapshot of the tracker's state. An unset Warnings table counts as the warning not
  // being reported.
  const health::State st = BackendAccess::health(b).CurrentState();
  return st.Warnings && st.Warnings->contains(code);
}

}  // namespace halvern::ipnlocal::testing
