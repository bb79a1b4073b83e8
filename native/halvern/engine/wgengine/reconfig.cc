// Reconfiguration, the peer hooks and the DNS forward-link selector.
#include <set>

#include "base/check.h"
#include "net/dns/resolver/forwarder.h"
#include "wgengine/userspace.h"

namespace halvern::wgengine {
namespace {

// Appends pointers into rs, so the configuration must outlive out. An absent list adds nothing,
// and null entries are skipped.
void CollectResolvers(const dns::ResolverList& rs, std::vector<const dnstype::Resolver*>& out) {
  if (!rs) return;
  for (const auto& r : *rs) {
    if (r) out.push_back(&*r);
  }
}

std::optional<netip::Addr> ResolverAddr(const dnstype::Resolver& r) {
  if (auto ip = netip::ParseAddr(r.Addr); ip.ok()) return *ip;
  if (auto ap = netip::ParseAddrPort(r.Addr); ap.ok()) return ap->addr();
  return std::nullopt;
}

// An absent list and an empty one both contain nothing.
bool AnyContains(const std::optional<std::vector<netip::Prefix>>& prefixes, const netip::Addr& ip) {
  if (!prefixes) return false;
  for (const auto& p : *prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

std::vector<netip::Prefix> DNSIPsOverCorvane(const dns::Config& dns_cfg, const router::Config& router_cfg) {
  std::vector<const dnstype::Resolver*> resolvers;
  CollectResolvers(dns_cfg.DefaultResolvers, resolvers);
  if (dns_cfg.Routes) {
    for (const auto& [suffix, rs] : *dns_cfg.Routes) CollectResolvers(rs, resolvers);
  }
  std::set<netip::Addr> kept;
  for (const auto* r : resolvers) {
    auto ip = ResolverAddr(*r);
    if (!ip) continue;
    // Dropping the zone makes one address written with different zones a single entry.
    const netip::Addr bare = ip->WithZone("");
    if (AnyContains(router_cfg.Routes, bare) && !AnyContains(router_cfg.LocalRoutes, bare)) kept.insert(bare);
  }
  std::vector<netip::Prefix> out;
  for (const auto& ip : kept) out.push_back(*ip.Prefix(ip.BitLen()));
  return out;
}

// Loopback is decided first and needs no engine. Once the engine is gone the lock fails, and other
// addresses fall through to the empty result, as do addresses not reached over the tunnel.
std::string FwdDNSLinkSelector::PickLink(const netip::Addr& ip) {
  if (ip.IsLoopback()) return "lo";
  auto ue = ue_.lock();
  if (ue && ue->IsDNSIPOverCorvane(ip)) return tun_name_;
  return std::string();
}

// Calls the function Reconfig stored last, without taking wg_lock_, so DNS lookups do not wait for
// a running reconfiguration.
bool UserspaceEngine::IsDNSIPOverCorvane(const netip::Addr& ip) const { return is_dns_ip_over_corvane_.Load()(ip); }

// An invalid address and a lookup function not yet installed both look like "no peer" to the
// caller.
std::optional<PeerForIP> UserspaceEngine::peerForIP(const netip::Addr& ip) const {
  if (!ip.IsValid()) return std::nullopt;
  auto fn = peer_for_ip_fn_.Load();
  if (!fn) return std::nullopt;
  return fn(ip);
}

// Compares the wanted state with what was last applied and returns ErrNoChanges if nothing
// differs. Otherwise it applies key, port, path MTU setting, router and DNS in that order, going
// on after a failure and collecting the errors. Null configurations are fatal.
Error UserspaceEngine::Reconfig(const wgcfg::Config& cfg, const router::Config* router_cfg,
                                const dns::Config* dns_cfg) {
  if (router_cfg == nullptr) Fatal("routerCfg must not be nil");
  if (dns_cfg == nullptr) Fatal("dnsCfg must not be nil");

  const std::vector<netip::Prefix> local_addrs = router_cfg->LocalAddrs.value_or(std::vector<netip::Prefix>{});
  // Stored before the lock and the change check, so HandleLocalPackets sees the new addresses even
  // when the call ends in ErrNoChanges.
  is_local_addr_.Store(ipset::NewContainsIPFunc(local_addrs));

  MutexLock l(wg_lock_);
  // A router or DNS configuration counts as applied only once applying it
  // succeeded, so a failed one is tried again when it comes back.
  const uint16_t listen_port =
      control_knobs_ && control_knobs_->RandomizeClientPort.load() ? 0 : conf_listen_port_;
  const bool pmtud_want = magic_conn_->ShouldPMTUD();
  const bool engine_changed = !wgcfg::Equal(&cfg, &last_cfg_);
  const bool router_changed = !router::Equal(last_router_.get(), router_cfg);
  // Before the first successful DNS setup there is nothing to compare with, so DNS counts as
  // changed.
  const bool dns_changed = !last_dns_config_ || !dns::Equal(last_dns_config_, *dns_cfg);
  // 0 is "any port": whatever the socket got matches it, once asked for.
  const bool listen_port_changed = listen_port != magic_conn_->PreferredPort() ||
                                   (listen_port != 0 && listen_port != magic_conn_->LocalPort());
  const bool pmtud_changed = pmtud_want != magic_conn_->PeerMTUEnabled();
  const bool netlog_changed = netlogger_ && netlogger_->Reconfig(*router_cfg, router_changed);
  if (!engine_changed && !router_changed && !dns_changed && !listen_port_changed && !pmtud_changed &&
      !netlog_changed) {
    return ErrNoChanges();
  }

  // Built from the requested configurations, whether or not applying the router or DNS below
  // succeeds.
  is_dns_ip_over_corvane_.Store(ipset::NewContainsIPFunc(DNSIPsOverCorvane(*dns_cfg, *router_cfg)));

  std::vector<Error> errs;
  wgcfg::Config next = *wgcfg::Clone(&cfg);
  if (!cfg.PrivateKey.Equal(last_cfg_.PrivateKey)) {
    if (Error err = SetPrivateKeyLocked(cfg.PrivateKey)) {
      // Keeping the old key makes the next Reconfig try the new one again.
      next.PrivateKey = last_cfg_.PrivateKey;
      errs.push_back(std::move(err));
    }
  }
  // Recorded before router and DNS are applied. If one of those fails, the retry is triggered by
  // last_router_ or last_dns_config_, not by this record.
  last_cfg_ = std::move(next);

  magic_conn_->SetPreferredPort(listen_port);
  if (pmtud_changed) magic_conn_->UpdatePMTUD();

  Error router_err;
  if (router_changed) router_err = ApplyRouterLocked(*router_cfg);
  Error dns_err;
  Error vpn_err;
  // A router change alone also reapplies DNS, because ApplyDNSLocked hands the router's routes to
  // the dialer. The VPN callback depends on DNS success only, so it runs even after a router
  // error.
  if (router_changed || dns_changed) {
    dns_err = ApplyDNSLocked(*router_cfg, *dns_cfg);
    if (!dns_err && reconfigure_vpn_) vpn_err = reconfigure_vpn_();
  }
  if (netlogger_) netlogger_->ReconfigDone();
  logf_("[v1] wgengine: Reconfig done");
  // Errors keep the order in which the steps ran, after any key error. A single one is returned as
  // it is, and several are joined.
  for (Error* e : {&router_err, &dns_err, &vpn_err}) {
    if (*e) errs.push_back(std::move(*e));
  }
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs[0];
  return Error::Join(std::move(errs));
}

Error UserspaceEngine::SetPrivateKeyLocked(const key::NodePrivate& k) {
  magic_conn_->SetPrivateKey(k);
  if (Error err = wgdev_->SetPrivateKey(k.Raw32())) {
    logf_("wgengine: Reconfig: wgdev.SetPrivateKey: %v", err);
    return Errorf("wgdev.SetPrivateKey: %w", err);
  }
  return Error();
}

Error UserspaceEngine::ApplyRouterLocked(const router::Config& router_cfg) {
  logf_("wgengine: Reconfig: configuring router");
  Error err = router_->Set(&router_cfg);
  health_.SetRouterHealth(err);
  if (err) {
    logf_("wgengine: Reconfig: router config failed (%v); continuing to DNS config so name resolution still works",
          err);
    return err;
  }
  // Left untouched on failure, so the next Reconfig with the same configuration still finds a
  // difference.
  last_router_ = router::Clone(&router_cfg);
  return Error();
}

Error UserspaceEngine::ApplyDNSLocked(const router::Config& router_cfg, const dns::Config& dns_cfg) {
  if (resolver::ShouldUseRoutes()) {
    logf_("wgengine: Reconfig: user dialer");
    dialer_->SetRoutes(router_cfg.Routes.value_or(std::vector<netip::Prefix>{}),
                       router_cfg.LocalRoutes.value_or(std::vector<netip::Prefix>{}));
  } else {
    // Clears routes that an earlier call may have set.
    dialer_->SetRoutes({}, {});
  }
  logf_("wgengine: Reconfig: configuring DNS");
  Error err = dns_->Set(dns_cfg);
  health_.SetDNSHealth(err);
  if (!err) last_dns_config_ = dns_cfg;
  return err;
}

void UserspaceEngine::SetPeerConfigFunc(PeerConfigFunc fn) {
  if (!fn) Fatal("SetPeerConfigFunc: nil fn");
  // Stored first, so a lookup the device starts at once finds it.
  peer_config_fn_.Store(fn);
  wgdev_->SetPeerLookupFunc(wgcfg::NewPeerLookupFunc(logf_, std::move(fn), magic_conn_->Bind()));
}

// Brings the device in line with the current answer for one key. No answer removes the peer, an
// active peer is updated in place, and an inactive one is not created here.
void UserspaceEngine::SyncDevicePeer(const key::NodePublic& k) {
  auto fn = peer_config_fn_.Load();
  if (!fn) return;
  MutexLock l(wg_lock_);
  wg_logger_->Invalidate();
  auto pc = fn(k);
  if (!pc) {
    wgdev_->RemovePeer(k.Raw32());
    return;
  }
  auto peer = wgdev_->LookupActivePeer(k.Raw32());
  if (!peer) return;  // made on demand with the current answer
  peer->SetPresharedKey(pc->PresharedKey);
  peer->SetAllowedIPs(pc->AllowedIPs);
}

// Acts only on a peer that is already active and does not create one.
void UserspaceEngine::MarkDevicePeerForHandshake(const key::NodePublic& k) {
  MutexLock l(wg_lock_);
  wg_logger_->Invalidate();
  if (auto peer = wgdev_->LookupActivePeer(k.Raw32())) peer->HandshakeOnNextPacket();
}

void UserspaceEngine::SetPeerByIPPacketFunc(PeerByIPPacketFunc fn) {
  if (!fn) {
    wgdev_->SetPeerByPacketFunc(nullptr);
    return;
  }
  // Only the destination address decides the peer; the source and the packet bytes are ignored.
  wgdev_->SetPeerByPacketFunc([fn = std::move(fn)](const netip::Addr&, const netip::Addr& dst,
                                                  std::span<const uint8_t>) -> std::optional<wireguard::Key> {
    auto k = fn(dst);
    if (!k) return std::nullopt;
    return k->Raw32();
  });
}

void UserspaceEngine::SetPeerSessionStateFunc(PeerSessionStateFunc fn) {
  // The range check comes before the cast because a cast to the enum would accept any integer.
  // With a null fn the hook stays installed but returns at once, before that check.
  wgdev_->SetSessionStateFunc([fn = std::move(fn)](const wireguard::Key& k, int state) {
    if (!fn) return;
    if (state < 0 || state > 3) Fatal(Sprintf("unknown peer session state %d", state));
    fn(key::NodePublicFromRaw32(k), static_cast<PeerWireGuardState>(state));
  });
}

void UserspaceEngine::SetPeerPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn) {
  if (!fn) {
    wgdev_->SetPriorityMessageFunc(nullptr);
    return;
  }
  wgdev_->SetPriorityMessageFunc(
      [fn = std::move(fn)](const wireguard::Key& k) { return fn(key::NodePublicFromRaw32(k)); });
}

}  // namespace halvern::wgengine
