// The backend state machine: the decision, entering a state, and the
// engine's status reports that feed both.
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "version/version.h"

namespace halvern::ipnlocal {

ipn::State LocalBackend::State() {
  checkNotReentered("State");
  MutexLock l(mu_);
  return state_;
}

// Also false when the preferences or the persisted record are not valid, so a fresh install falls
// past the first Stopped rule in nextStateLocked.
bool LocalBackend::hasNodeKeyLocked() {
  const ipn::PrefsView p = currentPrefsLocked();
  if (!p.Valid()) return false;
  const persist::PersistView per = p.Persist();
  return per.Valid() && !per->PrivateNodeKey.IsZero();
}

// Picks the next state without entering it. The rules run top to bottom and the first match wins,
// so reordering them changes results. state_ is itself an input: with an authorized map, an
// unexpired key and nothing live, Running stays Running while NeedsLogin gives Starting.
ipn::State LocalBackend::nextStateLocked() {
  using S = ipn::State;
  const ipn::PrefsView p = currentPrefsLocked();
  const bool wantRunning = p.Valid() && p->WantRunning;
  const bool loggedOut = p.Valid() && p->LoggedOut;
  const auto nm = currentNode()->NetMap();

  if (health_.IsUnhealthy(ipn::StateStoreHealth())) return S::NoState;
  // blocked_ holds this rule back: a node in NeedsLogin with no map stays there, rather than
  // dropping to Stopped because WantRunning is false.
  if (!wantRunning && !loggedOut && !blocked_ && hasNodeKeyLocked()) return S::Stopped;
  if (!nm) {
    if ((cc_ && cc_->AuthCantContinue()) || loggedOut) return S::NeedsLogin;
    switch (state_) {
      case S::NoState:
        return S::NoState;
      case S::NeedsLogin:
      case S::Starting:
      case S::Running:
        return state_;
      case S::Stopped:
        return S::Starting;
      default:
        logf_("unexpected no-netmap state transition for %v", ipn::StateName(state_));
        return state_;
    }
  }
  if (!wantRunning) return S::Stopped;
  if (keyExpired_) return S::NeedsLogin;
  if (!nm->SelfNode.Valid() || !nm->SelfNode->MachineAuthorized) return S::NeedsMachineAuth;
  if (state_ == S::Running) return S::Running;
  // One live peer or one live ZUZU is enough to leave Starting. Running was already kept by the
  // line above, so losing every live path later does not demote it.
  if (state_ == S::Starting && (engineStatus_.NumLive > 0 || engineStatus_.LiveZUZUs > 0)) return S::Running;
  return S::Starting;
}

void LocalBackend::setStateLocked(ipn::State s) {
  if (s == state_) return;
  state_ = s;
  for (const auto& hook : ExtensionHost::HooksOf(extHost_.get()).BackendStateChange) hook(s);
}

void LocalBackend::stateMachineLocked() { enterStateLocked(nextStateLocked()); }

void LocalBackend::enterStateLocked(ipn::State newState) {
  using S = ipn::State;
  // Saved before setStateLocked overwrites state_; the steps below compare both to tell a
  // transition from a repeat.
  const S oldState = state_;
  const auto nb = currentNode();
  setStateLocked(newState);

  const ipn::PrefsView p = currentPrefsLocked();
  const bool wantRunning = p.Valid() && p->WantRunning;
  if (wantRunning && p->ControlURLOrDefault(*polc_) == ipn::DefaultControlURL() &&
      envknob::boolOr("QV_PANIC_IF_HIT_MAIN_CONTROL", false)) {
    Fatal("[unexpected] use of main control server in integration test");
  }
  const auto nm = nb->NetMap();

  if (newState == S::Running) {
    // The pending login is cleared only on the edge into Running, while the certificate loop is
    // updated on each pass that targets Running.
    if (oldState != S::Running) {
      authURL_.clear();
      authURLTime_ = Time();
      authActor_.reset();
    }
    updateCertRefreshLoopLocked();
  } else if (oldState == S::Running) {
    closePeerAPIListenersLocked();
    updateCertRefreshLoopLocked();
  }
  pauseOrResumeControlClientLocked();
  health_.SetIPNState(std::string(ipn::StateName(newState)), wantRunning);
  // The steps above also run for an unchanged state, so health still receives a changed
  // WantRunning. Logging, notification and engine work need a real transition.
  if (newState == oldState) return;

  logf_("Switching ipn state %v -> %v (WantRunning=%v, nm=%v)", ipn::StateName(oldState), ipn::StateName(newState),
        wantRunning, nm != nullptr);
  ipn::Notify n;
  n.State = newState;
  sendToLocked(n, allClients());

  switch (newState) {
    case S::NeedsLogin:
      logf_("blockEngineUpdates(%v)", true);
      blocked_ = true;
      [[fallthrough]];
    case S::NoState:
    case S::Stopped: {
      const router::Config rc;
      const dns::Config dc;
      // Empty configs take the engine down. ErrNoChanges only says it already had them, so it is
      // not logged.
      Error err = e_->Reconfig(wgcfg::Config(), &rc, &dc);
      if (err && !Is(err, wgengine::ErrNoChanges())) logf_("Reconfig(down): %v", err);
      break;
    }
    case S::NeedsMachineAuth:
    case S::Starting:
      authReconfigLocked();
      // Requested from a separate task and not inline under mu_: setWgengineStatus takes mu_
      // itself, so a status delivered from within the request would deadlock here.
      goTracked([](LocalBackend& b) { b.e_->RequestStatus(); });
      break;
    case S::Running:
      break;
    default:
      logf_("[unexpected] unknown newState %#v", static_cast<int>(newState));
      break;
  }
}

void LocalBackend::stopEngineAndWaitLocked() {
  logf_("stopEngineAndWait...");
  auto st = e_->ResetAndStop();
  if (!st.ok()) {
    logf_("stopEngineAndWait: ResetAndStop error: %v", st.error());
    return;
  }
  setWgengineStatusLocked(*st);
  logf_("stopEngineAndWait: done.");
}

void LocalBackend::setWgengineStatus(const wgengine::Status* s, const Error& err) {
  if (err) {
    logf_("wgengine status error: %v", err);
    return;
  }
  if (s == nullptr) {
    logf_("[unexpected] non-error wgengine update with status=nil: %v", err);
    return;
  }
  checkNotReentered("setWgengineStatus");
  MutexLock l(mu_);
  // A status computed earlier than the last one applied arrived late.
  if (s->AsOf.Before(lastStatusTime_)) return;
  // Equal timestamps get this far, since only a strictly earlier AsOf is dropped.
  lastStatusTime_ = s->AsOf;
  setWgengineStatusLocked(*s);
}

// The counts are stored first because stateMachineLocked reads engineStatus_ to decide on Running.
// The engine notification goes last, after any state notification.
void LocalBackend::setWgengineStatusLocked(const wgengine::Status& s) {
  engineStatus_ = parseWgStatusLocked(s);
  // Endpoints compare by position, so the same addresses in another order count as a change. The
  // size test comes first so the loop cannot index past the end of s.LocalAddrs.
  bool changed = s.LocalAddrs.size() != endpoints_.size();
  for (size_t i = 0; !changed && i < endpoints_.size(); i++) {
    changed = !(s.LocalAddrs[i].Addr == endpoints_[i].Addr) || !(s.LocalAddrs[i].Type == endpoints_[i].Type);
  }
  if (changed) endpoints_ = s.LocalAddrs;
  haveEndpoints_ = true;
  if (cc_) {
    if (changed) cc_->UpdateEndpoints(endpoints_);
    stateMachineLocked();
  }
  ipn::Notify n;
  n.Engine = engineStatus_;
  sendToLocked(n, allClients());
}

// Byte totals cover every peer, but only peers with a nonzero LastHandshake count as live. With
// one live peer at 10/20 and one without a handshake at 5/0, RBytes is 15, WBytes 20 and NumLive
// 1.
ipn::EngineStatus LocalBackend::parseWgStatusLocked(const wgengine::Status& s) {
  ipn::EngineStatus es;
  std::string peerStats, peerKeys;
  for (const auto& p : s.Peers) {
    es.RBytes += p.RxBytes;
    es.WBytes += p.TxBytes;
    if (p.LastHandshake.IsZero()) continue;
    es.NumLive++;
    if (!es.LivePeers) es.LivePeers.emplace();
    (*es.LivePeers)[p.NodeKey] = p;
    peerStats += Sprintf("%d/%d ", p.RxBytes, p.TxBytes);
    peerKeys += Sprintf("%s ", p.NodeKey.ShortString());
  }
  es.LiveZUZUs = s.ZUZUs;
  // At least one live peer means both strings end in a space, so size() - 1 cannot wrap and trims
  // just that space.
  if (es.NumLive > 0) {
    keyLogf_("[v1] peer keys: %s", peerKeys.substr(0, peerKeys.size() - 1));
    statsLogf_("[v1] v%v peers: %v", version::Long(), peerStats.substr(0, peerStats.size() - 1));
  }
  return es;
}

}  // namespace halvern::ipnlocal
