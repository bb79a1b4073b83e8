// Reactions to the network monitor, the health tracker and the magic
// socket's home relay, all delivered on the backend's bus subscriptions.
#include "base/sprintf.h"
#include "health/warnings.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {

// Entry for callers that do not hold mu_, such as the bus handler and refreshInterfaceState.
// Construction already holds it and calls linkChangeLocked directly.
void LocalBackend::linkChange(const netmon::ChangeDelta& delta) {
  MutexLock l(mu_);
  linkChangeLocked(delta);
}

void LocalBackend::linkChangeLocked(const netmon::ChangeDelta& delta) {
  interfaceState_ = delta.CurrentState();
  // Follows the store above because the decision depends on the interface state: with neither IPv4
  // nor IPv6 the client is paused.
  pauseOrResumeControlClientLocked();

  const ipn::PrefsView prefs = currentPrefsLocked();
  bool reconfigure = false;
  if (prefs.Valid()) {
    if (delta.RebindLikelyRequired && !prefs->AutoExitNode.empty()) refreshAutoExitNode_ = true;
    // The LAN routes kept beside an exit node depend on the network the machine is on, so a likely
    // rebind means computing them again.
    if (delta.RebindLikelyRequired && !prefs->ExitNodeID.empty() && prefs->ExitNodeAllowLANAccess) {
      logf_("linkChange: in state %v; updating LAN routes", ipn::StateName(state_));
      reconfigure = true;
    }
  }
  if (delta.HasPACOrProxyConfigChanged) {
    logf_("linkChange: in state %v; PAC or proxyConfig changed; updating routes", ipn::StateName(state_));
    reconfigure = true;
  }
  // A rebind and a proxy change in one delta start a single reconfiguration. NoState and Stopped
  // start none, though the log lines above still appear.
  if (reconfigure && state_ != ipn::State::NoState && state_ != ipn::State::Stopped) {
    // authReconfig takes mu_ itself.
    goTracked([](LocalBackend& b) { b.authReconfig(); });
  }
  // Reached for each delta, whatever the state and whether or not anything was reconfigured.
  updateFilterLocked(prefs);
}

// Closes the gap between init recording the interface state and the bus subscription for later
// changes. Equal states end it without a reaction.
void LocalBackend::refreshInterfaceState() {
  auto mon = dialer_ ? dialer_->NetMon() : nullptr;
  if (!mon) return;
  netmon::StatePtr now = mon->InterfaceState();
  netmon::StatePtr stored;
  {
    // Held only for the copy, since linkChange locks mu_ again below.
    MutexLock l(mu_);
    stored = interfaceState_;
  }
  if (netmon::StatesEqual(stored, now)) return;
  auto delta = netmon::NewChangeDelta(stored, now, Duration(0), false);
  if (!delta.ok()) {
    logf_("[unexpected] refreshInterfaceState: %v", delta.error());
    return;
  }
  logf_("refreshInterfaceState: network changed during LocalBackend construction");
  linkChange(*delta);
}

void LocalBackend::onHealthChange(const health::Change& c) {
  if (c.WarnableChanged && c.Warnable != nullptr) {
    if (c.UnhealthyState) {
      logf_("health(warnable=%s): error: %s", std::string(c.Warnable->Code), c.UnhealthyState->Text);
    } else {
      logf_("health(warnable=%s): ok", std::string(c.Warnable->Code));
    }
  }
  // The change itself only feeds the log. Watchers and the control client get the tracker's whole
  // current state, and watchers are notified before mu_ is taken.
  const health::State st = health_.CurrentState();
  const bool fwdBroken = st.Warnings && st.Warnings->contains(health::IPForwardingWarnable()->Code);
  ipn::Notify n;
  n.Health = std::make_shared<const health::State>(st);
  sendTo(n, allClients());
  MutexLock l(mu_);
  if (cc_) cc_->SetIPForwardingBroken(fwdBroken);
}

void LocalBackend::onHomeZUZUUpdate(const magicsock::HomeZUZUChanged& c) {
  MutexLock l(mu_);
  onHomeZUZUUpdateLocked(c);
  // Runs even when the update was ignored, so a test can wait for the handling of an event that
  // changes nothing.
  if (const auto hook = homeZUZUUpdateTestHook_.Load()) (*hook)(c);
}

void LocalBackend::onHomeZUZUUpdateLocked(const magicsock::HomeZUZUChanged& c) {
  auto nb = currentNodeAtomic_.Load();
  if (!nb) return;
  auto zm = nb->ZUZUMap();
  if (!zm || !zm->Regions || zm->Regions->empty()) return;
  // With regions 1 and 2 in the map, a change to 7 stops here and leaves the home region as it
  // was.
  if (!zm->Regions->contains(corvcfg::ZUZURegionID(c.New))) return;
  int64_t old = c.Old;
  // Swaps only if the stored region still equals c.Old. From 0, the events 0 to 1 and 0 to 2 leave
  // 1 stored, and the second never reaches the cache write.
  if (!nb->homeZUZU.compare_exchange_strong(old, c.New)) return;
  auto nm = NetMapNoPeers();
  if (!nm) return;
  diskCacheLocked().WriteWithoutPeers(ctx_, cacheProfileLocked(), std::move(nm));
}

}  // namespace halvern::ipnlocal
