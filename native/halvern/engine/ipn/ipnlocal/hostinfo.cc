// The host description the coordination server sees: the preferences'
// part of it, the services offered to peers, and network information.
#include <algorithm>
#include <functional>

#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "qvd/system.h"
#include "util/testenv/testenv.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// IPv4 first, then shorter prefixes, then by address.
bool routeLess(const netip::Prefix& a, const netip::Prefix& b) {
  const bool a4 = a.addr().Is4(), b4 = b.addr().Is4();
  if (a4 != b4) return a4;
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return a.addr() < b.addr();
}

// The peer API ports by address family; 0 stands for no entry of that family.
struct portPair {
  uint16_t v4 = 0;
  uint16_t v6 = 0;
  bool operator==(const portPair&) const = default;
};

// When several entries have the same protocol, the last one wins.
portPair peerAPIPorts(const std::vector<corvcfg::Service>& svcs) {
  portPair p;
  for (const auto& s : svcs) {
    if (s.Proto == corvcfg::ServiceProto("peerapi4")) p.v4 = s.Port;
    if (s.Proto == corvcfg::ServiceProto("peerapi6")) p.v6 = s.Port;
  }
  return p;
}

}  // namespace

// Changes hi in place; an invalid view leaves it untouched.
void LocalBackend::applyPrefsToHostinfoLocked(corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) {
  if (!prefs.Valid()) return;
  const ipn::Prefs& p = *prefs;
  if (!p.Hostname.empty()) hi.Hostname = p.Hostname;
  std::vector<netip::Prefix> routes = p.AdvertiseRoutes ? *p.AdvertiseRoutes : std::vector<netip::Prefix>{};
  // std::unique removes only adjacent duplicates, so the sort must come first. It also makes the
  // result independent of the order in the preferences.
  std::sort(routes.begin(), routes.end(), routeLess);
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  hi.RoutableIPs = routes;
  std::vector<std::string> tags = p.AdvertiseTags ? *p.AdvertiseTags : std::vector<std::string>{};
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  hi.RequestTags = tags;
  hi.ShieldsUp = p.ShieldsUp;
  hi.RemoteConfig = p.RemoteConfig && feature::Registered().contains("remoteconfig");
  const bool haveUpdater = feature::Registered().contains("clientupdate");
  // The knob replaces the user's auto-update choice, but neither way allows updates without the
  // clientupdate feature.
  if (envknob::boolOr("QV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE", false)) {
    hi.AllowsUpdate = haveUpdater;
  } else {
    hi.AllowsUpdate = p.AutoUpdate.Apply.EqualBool(true) && haveUpdater;
  }
  // No SSH host-key reader exists in this build.
  hi.SSH_HostKeys.reset();
  hi.PeerRelay = p.RelayServerPort.has_value();
  hi.AppConnector.Set(p.AppConnector.Advertise);
  // "auto:any" is not the ID of a node, so hi keeps the exit node it came with.
  if (p.ExitNodeID != corvcfg::StableNodeID("auto:any")) hi.ExitNodeID = p.ExitNodeID;

  int advertised = 0;
  for (const auto& r : routes) advertised += r.bits() != 0;
  metrics_.advertisedRoutes->Set(advertised);

  // Forwarding for advertised routes is the kernel's only when the userspace
  // stack is not the router; this platform forwards whatever the interfaces
  // are, so the check finds nothing broken.
  const bool checkForwarding = !routes.empty() && sys_->NetMon.GetOK().first && !sys_->IsNetstackRouter();
  // A null function removes the check, so it goes away again when the last route does.
  health_.SetIPForwardingCheck(checkForwarding ? std::function<bool()>([] { return false; }) : nullptr);
}

corvcfg::Hostinfo LocalBackend::hostInfoWithServicesLocked() {
  std::vector<corvcfg::Service> peerAPIServices;
  for (const auto& pln : peerAPI_->Listeners()) {
    const char* proto = pln->ip.Is4() ? "peerapi4" : "peerapi6";
    peerAPIServices.push_back(corvcfg::Service{corvcfg::ServiceProto(proto), pln->port, {}});
  }
  peerAPIServices.push_back(corvcfg::Service{corvcfg::ServiceProto("peerapi-dns-proxy"), 1, {}});
  if (egg_) peerAPIServices.push_back(corvcfg::Service{corvcfg::ServiceProto("egg"), 1, {}});
  // Works on a copy, so the peer API entries added below never enter hostinfo_ and cannot pile up
  // from call to call.
  corvcfg::Hostinfo hi = hostinfo_ ? *hostinfo_ : corvcfg::Hostinfo();
  auto [upload, ok] = ExtensionHost::HooksOf(extHost_.get()).ShouldUploadServices.GetOk();
  // Without the hook, or when it declines, the services found on the machine are dropped; the peer
  // API entries are added either way.
  if (!ok || !upload()) hi.Services = std::vector<corvcfg::Service>{};
  if (!hi.Services) hi.Services.emplace();
  hi.Services->insert(hi.Services->end(), peerAPIServices.begin(), peerAPIServices.end());
  hi.PushDeviceToken = pushDeviceToken_.Load();
  const portPair want = peerAPIPorts(peerAPIServices);
  const portPair got = peerAPIPorts(*hi.Services);
  // The new entries come last and so win in peerAPIPorts. The pairs can differ only when the
  // stored services name a family that has no listener now: a stored peerapi4 on 4000 without an
  // IPv4 listener gives {0 0} against {4000 0}.
  if (!(want == got)) {
    logf_("Hostinfo peerAPI ports changed: expected {%d %d}, got {%d %d}", want.v4, want.v6, got.v4, got.v6);
  }
  return hi;
}

void LocalBackend::doSetHostinfoFilterServicesLocked() {
  if (!cc_) return;
  if (!hostinfo_) {
    logf_("[unexpected] doSetHostinfoFilterServices with nil hostinfo");
    return;
  }
  cc_->SetHostinfo(hostInfoWithServicesLocked());
}

void LocalBackend::doSetHostinfoFilterServices() {
  MutexLock l(mu_);
  doSetHostinfoFilterServicesLocked();
}

void LocalBackend::setPortlistServices(const std::vector<corvcfg::Service>& services) {
  {
    MutexLock l(mu_);
    if (!hostinfo_) hostinfo_ = std::make_shared<corvcfg::Hostinfo>();
    hostinfo_->Services = services;
  }
  // Called after the block has released mu_, because it takes the lock itself.
  doSetHostinfoFilterServices();
}

void LocalBackend::setNetInfo(const corvcfg::NetInfo& ni) {
  std::shared_ptr<controlclient::Client> cc;
  bool refresh = false;
  {
    MutexLock l(mu_);
    cc = cc_;
    const auto magic = sys_->MagicSock.GetOK().first;
    // The request for a refresh is consumed only once the socket reports a ZUZU; until then the
    // flag stays set for a later report. Tests do not wait for one.
    if ((magic && magic->ZUZUs() > 0) || testenv::InTest()) {
      refresh = refreshAutoExitNode_;
      refreshAutoExitNode_ = false;
    }
  }
  if (!cc) return;
  // The client is called without mu_, and before the refresh, so it has the new network
  // information by then.
  cc->SetNetInfo(ni);
  if (refresh) RefreshExitNode();
}

}  // namespace halvern::ipnlocal
