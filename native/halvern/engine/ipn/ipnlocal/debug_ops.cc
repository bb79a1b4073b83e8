// Debug actions of the backend: verbose logging of one component for a
// while (remembered in the state store across restarts), the magic socket's
// debug actions, disco key rotation, requests over the Noise channel and the
// push token.
#include "base/sprintf.h"
#include "control/controlclient/auto.h"
#include "control/controlclient/direct.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvtun/wrapper.h"
#include "qvd/system.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

Error noMagicSock() { return Errorf("magic socket not available"); }

}  // namespace

Error LocalBackend::SetComponentDebugLogging(const std::string& component, Time until) {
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
    return Errorf("unknown component %q", component);
  }
  (void)ipn::PutStoreInt(*store_, Sprintf("_debug_%s_until", component), until.IsZero() ? 0 : until.Unix());

  const Time now = clock_->Now();
  const bool on = now.Before(until);
  setEnabled(on);
  if (on) {
    const Duration left = std::chrono::round<std::chrono::seconds>(until.Sub(now));
    logf_("debugging logging for component %q enabled for %v (until %v)", component, left,
          until.UTC().FormatRFC3339Nano());
  } else {
    logf_("debugging logging for component %q disabled", component);
  }
  componentLogState& st = componentLogUntil_[component];
  if (st.timer) st.timer->Stop();
  st.until = until;
  st.timer = nullptr;
  if (on) {
    st.timer = clock_->AfterFunc(until.Sub(now), [w = weak_from_this(), component, until, setEnabled] {
      auto b = w.lock();
      if (!b) return;
      MutexLock l(b->mu_);
      auto it = b->componentLogUntil_.find(component);
      if (it == b->componentLogUntil_.end() || !(it->second.until == until)) return;
      setEnabled(false);
      b->logf_("debugging logging for component %q disabled (by timer)", component);
    });
  }
  return Error();
}

Time LocalBackend::GetComponentDebugLogging(const std::string& component) {
  MutexLock l(mu_);
  auto it = componentLogUntil_.find(component);
  if (it == componentLogUntil_.end() || it->second.until.Before(clock_->Now())) return Time();
  return it->second.until;
}

Error LocalBackend::DebugRebind() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  magic->Rebind();
  return Error();
}

Error LocalBackend::DebugReSTUN() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  magic->ReSTUN("explicit-debug");
  return Error();
}

Result<int> LocalBackend::DebugFailoverZUZU() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  return magic->DebugFailoverZUZU();
}

Error LocalBackend::DebugPickNewZUZU() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  return magic->DebugPickNewZUZU();
}

Error LocalBackend::DebugForcePreferZUZU(int region) {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  magic->DebugForcePreferZUZU(region);
  return Error();
}

Error LocalBackend::DebugBreakZUZUConns() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  return magic->DebugBreakZUZUConns();
}

Error LocalBackend::DebugSetHomeless(bool homeless) {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  magic->SetHomeless(homeless);
  return Error();
}

Result<std::vector<netip::Addr>> LocalBackend::DebugPeerRelayServers() {
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  const std::set<netip::Addr> relays = magic->PeerRelays();
  return std::vector<netip::Addr>(relays.begin(), relays.end());
}

Result<std::map<std::string, std::string>> LocalBackend::DebugPeerDiscoKeys() {
  std::map<std::string, std::string> out;
  for (const auto& [nk, dk] : currentNode()->peerDiscoKeys()) out[nk.String()] = dk.String();
  return out;
}

Error LocalBackend::DebugForceNetmapUpdate() {
  checkNotReentered("DebugForceNetmapUpdate");
  MutexLock l(mu_);
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  e_->SetSelfNode(nm ? nm->SelfNode : corvcfg::NodeView());
  if (nm) {
    if (auto magic = sys_->MagicSock.GetOK().first) magic->SetZUZUMap(nm->ZUZUMap, true);
  }
  setNetMapLocked(nm);
  return Error();
}

Error LocalBackend::DebugRotateDiscoKey() {
  checkNotReentered("DebugRotateDiscoKey");
  auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return noMagicSock();
  magic->RotateDiscoKey();
  const key::DiscoPublic newKey = magic->DiscoPublicKey();
  if (auto [tun, ok] = sys_->Tun.GetOK(); ok && tun) tun->SetDiscoKey(newKey);

  std::shared_ptr<controlclient::Client> cc;
  bool wantRunning = false;
  {
    MutexLock l(mu_);
    cc = cc_;
    const ipn::PrefsView p = currentPrefsLocked();
    wantRunning = p.Valid() && p->WantRunning;
  }
  if (cc) cc->SetDiscoPublicKey(newKey);
  if (!wantRunning) return Error();
  // Going down and up again makes the engine and the peers pick up the key.
  for (const bool want : {false, true}) {
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = want;
    if (auto r = EditPrefsAs(mp, ipnauth::Self()); !r.ok()) return r.error();
  }
  return Error();
}

Result<httpclient::Response> LocalBackend::DoNoiseRequest(httpclient::Request req) {
  std::shared_ptr<controlclient::Auto> ccAuto;
  {
    MutexLock l(mu_);
    ccAuto = std::dynamic_pointer_cast<controlclient::Auto>(cc_);
  }
  if (!ccAuto) return Errorf("no client");
  return ccAuto->direct().DoNoiseRequest(std::move(req));
}

void LocalBackend::SetPushDeviceToken(const std::string& token) {
  if (pushDeviceToken_.Swap(token) == token) return;
  doSetHostinfoFilterServices();
}

}  // namespace halvern::ipnlocal
