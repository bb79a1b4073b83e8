// Turning the network map and the prefs into the engine's WireGuard, router
// and DNS configurations, and keeping the per-peer route state in step.
#include "ipn/ipnlocal/reconfig.h"

#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/qvaddr/qvaddr.h"
#include "qvd/system.h"
#include "version/version.h"

namespace halvern::ipnlocal {

namespace {

constexpr uint32_t kAllowSubnetRoutes = 0x02;

// An address alone counts, so an exit node chosen by IP is in use even while ExitNodeID is empty.
bool exitNodeInUse(const ipn::Prefs& p) { return !p.ExitNodeID.empty() || p.ExitNodeIP.IsValid(); }

}  // namespace

// Concurrent calls collapse into at most one waiter. If A is running and B waits for the lock, C
// returns at once, and B's pass then reads the state as it is when B gets the lock.
void LocalBackend::authReconfig() {
  checkNotReentered("authReconfig");
  // One caller waiting for the lock is enough: it will see the newest state.
  if (existsPendingAuthReconfig_.exchange(true)) return;
  MutexLock l(mu_);
  // Cleared before the work, not after, so a call that arrives during this pass can queue another
  // instead of being swallowed.
  existsPendingAuthReconfig_.store(false);
  authReconfigLocked();
}

// Runs with mu_ held. The prefs and map are turned into WireGuard, router and DNS configurations,
// and route state goes to the engine before Reconfig. Shutdown, a blocked backend or a missing map
// ends the pass before anything is changed.
void LocalBackend::authReconfigLocked() {
  if (shutdownCalled_) {
    logf_("[v1] authReconfig: skipping because in shutdown");
    return;
  }
  if (blocked_) {
    logf_("[v1] authReconfig: blocked, skipping.");
    return;
  }
  const auto nb = currentNode();
  const auto nm = nb->NetMap();
  if (!nm) {
    logf_("[v1] authReconfig: netmap not yet valid. Skipping.");
    return;
  }
  const ipn::PrefsView pv = currentPrefsLocked();
  const ipn::Prefs prefs = pv.Valid() ? *pv : ipn::NewPrefs();
  const bool hasPAC = interfaceState_ && !interfaceState_->PAC.empty();
  const bool disableSubnetsIfPAC =
      nb->SelfHasCapOr(corvcfg::nodecap::Cap(corvcfg::CapabilityName("debug-disable-subnets-if-pac")), false);
  const auto [dohURL, exitCanProxyDNS] = nb->exitNodeCanProxyDNS(prefs.ExitNodeID);

  const std::optional<dns::Config> dcfg = nb->dnsConfigForNetmap(prefs, keyExpired_, goos_.empty() ? version::OS() : goos_);
  // Like the DNS configuration, this runs even when the node is not to run.
  reconfigAppConnectorLocked(nm->SelfNode, pv);

  if (!prefs.WantRunning) {
    logf_("[v1] authReconfig: skipping because !WantRunning.");
    return;
  }

  // With RouteAll set the flags are 0x02; a PAC file together with the capability clears that bit,
  // giving 0x00, and the peers' subnet routes are then left out below.
  uint32_t flags = prefs.RouteAll ? kAllowSubnetRoutes : 0;
  if (hasPAC && disableSubnetsIfPAC && (flags & kAllowSubnetRoutes) != 0) {
    logf_("authReconfig: have PAC; disabling subnet routes");
    flags &= ~kAllowSubnetRoutes;
  }

  // Called with an empty string too, so a URL from an earlier exit node does not linger when the
  // present one cannot proxy DNS.
  dialer_->SetExitDNSDoH(exitCanProxyDNS ? dohURL : std::string());

  wgcfg::Config cfg;
  if (prefs.Persist) cfg.PrivateKey = prefs.Persist->PrivateNodeKey;
  // A stored key that the map does not know would only fail handshakes.
  if (!cfg.PrivateKey.IsZero() && cfg.PrivateKey.Public() != nm->NodeKey) cfg.PrivateKey = key::NodePrivate();
  if (nm->SelfNode.Valid() && nm->SelfNode->Addresses) cfg.Addresses = *nm->SelfNode->Addresses;

  auto netMon = sys_->NetMon.GetOK().first;
  if (!netMon && dialer_) netMon = dialer_->NetMon();
  const bool oneCGNAT =
      shouldUseOneCGNATRoute(logf_, netMon.get(), sys_->ControlKnobs().get(), goos_.empty() ? version::OS() : goos_);
  // The route manager takes the new prefs first, and then each peer it returns is synced to the
  // engine by key.
  for (const auto& [k, routes] : nb->updateRouteManagerPrefs(prefs.ExitNodeID, exitNodeInUse(prefs),
                                                             (flags & kAllowSubnetRoutes) != 0, oneCGNAT)) {
    e_->SyncDevicePeer(k);
  }

  const router::Config rcfg = routerConfigLocked(cfg, prefs, nm.get());

  if (const auto& hook = ExtensionHost::HooksOf(extHost_.get()).ExtraWireGuardAllowedIPs; hook.IsSet()) {
    const auto& extra = hook.GetOrNil();
    // The lambda holds extra by reference, so it must not outlive this block; it is used only in
    // the loop below.
    const nodeBackend::ExtrasFunc fn = [&extra](const nodeBackend::PeerIter& each) {
      return routemanager::ExtraAllowedIPs(extra(each));
    };
    for (const auto& [k, routes] : nb->updateRouteManagerExtras(fn)) e_->SyncDevicePeer(k);
  }

  // Comes before Reconfig because the return on ErrNoChanges would otherwise skip it.
  setDataPlanePeerRoutes();

  // Stands in when dnsConfigForNetmap gave no value, so Reconfig gets a valid pointer either way.
  // It must live until that call returns.
  const dns::Config emptyDNS;
  const Error err = e_->Reconfig(cfg, &rcfg, dcfg ? &*dcfg : &emptyDNS);
  // An unchanged configuration also skips the log line, the peer API listener and the route
  // readvertising.
  if (err && Is(err, wgengine::ErrNoChanges())) return;
  logf_("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs.RouteAll, prefs.CorpDNS, flags, err);
  if (!err) initPeerAPIListenerLocked();
  goTracked([](LocalBackend& b) { b.readvertiseAppConnectorRoutes(); });
}

// Without data plane attributes the engine is still called, with a null table and two invalid
// addresses, rather than being left with the previous values.
void LocalBackend::setDataPlanePeerRoutes() {
  const auto nb = currentNode();
  qvtun::PeerRouteTablePtr table;
  netip::Addr addr4, addr6;
  if (nb->hasDataPlaneAttrs()) {
    table = nb->outboundTable();
    if (const auto nm = nb->NetMap()) {
      const auto addrs = nm->GetAddresses();
      // Keeps the first matching address of each family and stops once it has both: from two IPv4
      // addresses followed by an IPv6 one, it takes the first and the third.
      for (size_t i = 0; i < addrs.Len() && !(addr4.IsValid() && addr6.IsValid()); i++) {
        const netip::Addr& a = addrs.At(i).addr();
        if (!qvaddr::IsCorvaneIP(a)) continue;
        if (a.Is4() && !addr4.IsValid()) addr4 = a;
        if (a.Is6() && !addr6.IsValid()) addr6 = a;
      }
    }
  }
  e_->SetPeerRoutes(addr4, addr6, std::move(table));
}

// An explicit knob wins over everything, then the OS decides. On macOS and Android the answer is
// the opposite of whether an interface already uses CGNAT space, so one that does gives false and
// finer routes; a failed check gives false as well.
bool shouldUseOneCGNATRoute(const logger::Logf& logf, netmon::Monitor* netMon, const controlknobs::Knobs* knobs,
                            std::string_view os) {
  if (knobs != nullptr) {
    if (const auto [v, ok] = knobs->OneCGNAT.Load().Get(); ok) {
      logf("[v1] shouldUseOneCGNATRoute: explicit=%v", v);
      return v;
    }
  }
  if (os == "plan9") return true;
  if (os == "macOS" || os == "android") {
    // A null monitor becomes an error here, so it shares the branch for a failed lookup.
    Result<bool> has = netMon != nullptr ? netMon->HasCGNATInterface() : Result<bool>(Errorf("no network monitor"));
    if (!has.ok()) {
      logf("shouldUseOneCGNATRoute: Could not determine if any interfaces use CGNAT: %v", has.error());
      return false;
    }
    logf("[v1] shouldUseOneCGNATRoute: %s automatic=%v", os, !*has);
    return !*has;
  }
  return false;
}

netip::Prefix unmapIPPrefix(const netip::Prefix& p) {
  if (!p.IsValid()) return netip::Prefix();
  const netip::Addr a = p.addr().Unmap().WithZone("");
  if (p.bits() > a.BitLen()) return netip::Prefix();
  return netip::Prefix(a, p.bits());
}

interfacePrefixes internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs, std::string_view os) {
  prefixtable::IPSet::Builder internal, external;
  netmon::ForeachInterfaceAddress(ifs, [&](const netmon::Interface& iface, const netip::Prefix& pfx) {
    if (qvaddr::IsCorvaneIP(pfx.addr()) || pfx.IsSingleIP()) return;
    if (iface.IsLoopback()) {
      internal.AddPrefix(pfx);
      return;
    }
    // Hyper-V's virtual switch: its guests count as this machine.
    if (os == "windows" && iface.Interface && iface.Interface->hwaddr.size() == 6 &&
        iface.Interface->hwaddr[0] == 0x00 && iface.Interface->hwaddr[1] == 0x15 &&
        iface.Interface->hwaddr[2] == 0x5d) {
      internal.AddPrefix(pfx);
      return;
    }
    external.AddPrefix(pfx);
  });
  return {std::move(internal).Build().Prefixes(), std::move(external).Build().Prefixes()};
}

Result<interfacePrefixes> internalAndExternalInterfaces() {
  // A failure to list the interfaces is returned to the caller, not reported as two empty sets.
  HV_ASSIGN_OR_RETURN(netmon::InterfaceList ifs, netmon::GetInterfaceList());
  return internalAndExternalInterfacesFrom(ifs, version::OS());
}

}  // namespace halvern::ipnlocal
