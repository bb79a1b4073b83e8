// Debug actions of the backend: verbose logging of one component for a
// while (component_logging.h), the magic socket's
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

// Shared by the socket actions below, so callers see one wording whichever action they asked for.
Error noMagicSock() { return Errorf("magic socket not available"); }

}  // namespace

Error LocalBackend::SetComponentDebugLogging(const std::string& component, Time until) {
  return componentLogging_->Set(component, until);
}

Time LocalBackend::GetComponentDebugLogging(const std::string& component) {
  return componentLogging_->Get(component);
}

Error LocalBackend::DebugRebind() {
  // Only the pointer is tested here and in the actions below, so a socket that was never set and a
  // null one end in the same error.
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
  // The relays come out of a std::set, so the list is in address order and free of duplicates.
  return std::vector<netip::Addr>(relays.begin(), relays.end());
}

Result<std::map<std::string, std::string>> LocalBackend::DebugPeerDiscoKeys() {
  std::map<std::string, std::string> out;
  // The keys come from the current node, not from the magic socket, so this works without one and
  // gives an empty map when no peer keys are known.
  for (const auto& [nk, dk] : currentNode()->peerDiscoKeys()) out[nk.String()] = dk.String();
  return out;
}

Error LocalBackend::DebugForceNetmapUpdate() {
  checkNotReentered("DebugForceNetmapUpdate");
  // Held from reading the map to applying it, so the map put back is still the current one.
  MutexLock l(mu_);
  const std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  // Without a map the engine gets an empty self node, the relay map is left alone, and
  // setNetMapLocked receives null.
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
  // Returning here leaves everything untouched: the key, the tunnel, the control client and the
  // prefs.
  if (!magic) return noMagicSock();
  magic->RotateDiscoKey();
  const key::DiscoPublic newKey = magic->DiscoPublicKey();
  if (auto [tun, ok] = sys_->Tun.GetOK(); ok && tun) tun->SetDiscoKey(newKey);

  std::shared_ptr<controlclient::Client> cc;
  bool wantRunning = false;
  {
    // mu_ covers only the copying of the client and the flag. The client call and the pref edits
    // run without it, and the copied shared_ptr keeps the client alive should cc_ be replaced
    // meanwhile.
    MutexLock l(mu_);
    cc = cc_;
    const ipn::PrefsView p = currentPrefsLocked();
    wantRunning = p.Valid() && p->WantRunning;
  }
  // The client learns the new key even when the node is not meant to run; only the down-and-up
  // below is skipped then.
  if (cc) cc->SetDiscoPublicKey(newKey);
  if (!wantRunning) return Error();
  // Going down and up again makes the engine and the peers pick up the key.
  for (const bool want : {false, true}) {
    ipn::MaskedPrefs mp;
    // Marks WantRunning as the one field to change; the other prefs keep their values. An error
    // ends the loop at once.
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
    // The cast gives null both when there is no client and when the client is of another type, so
    // both cases end in "no client". The request itself is made after mu_ is released.
    ccAuto = std::dynamic_pointer_cast<controlclient::Auto>(cc_);
  }
  if (!ccAuto) return Errorf("no client");
  return ccAuto->direct().DoNoiseRequest(std::move(req));
}

void LocalBackend::SetPushDeviceToken(const std::string& token) {
  // Swap stores the token and hands back the previous one, so setting an unchanged token sends no
  // new host info.
  if (pushDeviceToken_.Swap(token) == token) return;
  doSetHostinfoFilterServices();
}

}  // namespace halvern::ipnlocal
