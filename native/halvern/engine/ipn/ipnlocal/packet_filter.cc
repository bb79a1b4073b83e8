// What the engine's packet filter is built from, and building it only when
// that changed.
#include "base/sprintf.h"
#include "corvcfg/hostinfo.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/filter_inputs.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/reconfig.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::ipnlocal {

namespace {

// Never local for an advertised default route: LANs, link-local,
// multicast and the mesh's own ranges.
const std::vector<netip::Prefix>& defaultRouteExclusions() {
  // Built once and never freed, so the returned reference stays valid for the life of the process.
  static const auto* v = new std::vector<netip::Prefix>{
      netip::MustParsePrefix("192.168.0.0/16"), netip::MustParsePrefix("172.16.0.0/12"),
      netip::MustParsePrefix("10.0.0.0/8"),     netip::MustParsePrefix("169.254.0.0/16"),
      netip::MustParsePrefix("224.0.0.0/4"),    qvaddr::CGNATRange(),
      netip::MustParsePrefix("fe80::/10"),      netip::MustParsePrefix("ff00::/8"),
      qvaddr::CorvaneULARange()};
  return *v;
}

bool isSingleAddress(const netip::Prefix& p) { return p.IsSingleIP(); }

}  // namespace

// Works in two stages: it first gathers everything the filter depends on into filterInputs, then
// builds and installs filters only if that differs from the last set. A new dependency must
// therefore be added to filterInputs too, or a change to it alone would not cause a rebuild.
// Invalid prefs count as shields up.
void LocalBackend::updateFilterLocked(const ipn::PrefsView& prefs) {
  const auto nb = currentNode();
  const auto nm = nb->NetMap();
  const bool shieldsUp = !prefs.Valid() || prefs->ShieldsUp;

  prefixtable::IPSet::Builder logNets, localNets;
  logNets.AddPrefix(qvaddr::CGNATRange());
  logNets.AddPrefix(qvaddr::CorvaneULARange());
  // Must follow the two adds, since it cuts the range out of what the builder already holds.
  logNets.RemovePrefix(qvaddr::ChromeOSVMRange());

  std::vector<netip::Prefix> addrs;
  std::vector<filtertype::Match> matches;
  if (nm) {
    const auto selfAddrs = nm->GetAddresses();
    for (size_t i = 0; i < selfAddrs.Len(); i++) {
      addrs.push_back(selfAddrs.At(i));
      localNets.AddPrefix(selfAddrs.At(i));
    }
    const auto pf = nb->PacketFilter();
    std::vector<filtertype::Match> have = pf ? *pf : std::vector<filtertype::Match>{};
    // If the rules would let in peers that may use only the peer API, none of the rules are used:
    // matches stays empty and a health warning is raised. The local and log ranges are still
    // worked out as usual.
    if (nb->unlockedNodesPermitted(have)) {
      health_.SetUnhealthy(invalidPacketFilterWarnable(), {});
    } else {
      health_.SetHealthy(invalidPacketFilterWarnable());
      matches = std::move(have);
    }
    if (Error err = addServiceIPs(localNets, nm->SelfNode)) logf_("addServiceIPs: %v", err);
  }
  if (prefs.Valid()) {
    if (prefs->AdvertiseRoutes) {
      for (const auto& r : *prefs->AdvertiseRoutes) {
        // Only a route that is not a default route joins both sets as it stands. A default route
        // (0 bits) is shrunk first and goes to localNets alone; if that fails, it is logged and
        // left out while the other routes still count.
        if (r.bits() != 0) {
          localNets.AddPrefix(r);
          logNets.AddPrefix(r);
          continue;
        }
        auto ifs = interfaceRoutes();
        if (!ifs.ok()) {
          logf_("getting local interface routes: %v", ifs.error());
          continue;
        }
        auto shrunk = shrinkDefaultRoute(r, &ifs->set, ifs->hostIPs);
        if (!shrunk.ok()) {
          logf_("computing default route filter: %v", shrunk.error());
          continue;
        }
        for (const auto& rng : shrunk->Ranges()) localNets.AddRange(rng);
      }
    }
    if (prefs->AppConnector.Advertise) {
      // With lengths 32 and 128 these add just the two unspecified addresses, not default routes.
      localNets.AddPrefix(netip::Prefix(netip::MustParseAddr("0.0.0.0"), 32));
      localNets.AddPrefix(netip::Prefix(netip::MustParseAddr("::"), 128));
    }
  }
  const prefixtable::IPSet localSet = std::move(localNets).Build();
  const prefixtable::IPSet logSet = std::move(logNets).Build();

  auto in = std::make_shared<filterInputs>();
  in->HaveNetmap = nm != nullptr;
  in->Addrs = std::make_shared<const std::vector<netip::Prefix>>(std::move(addrs));
  in->FilterMatch = std::make_shared<const std::vector<filtertype::Match>>(std::move(matches));
  in->LocalNets = std::make_shared<const std::vector<prefixtable::IPRange>>(localSet.Ranges());
  in->LogNets = std::make_shared<const std::vector<prefixtable::IPRange>>(logSet.Ranges());
  in->ShieldsUp = shieldsUp;
  // The filters built below do not read this. It is compared so that a change of SSH policy alone
  // gets past the check and reaches OnPolicyChange at the end.
  if (nm) in->SSHPolicy = nm->SSHPolicy;
  if (!filterInputs_.Replace(*in)) return;

  if (!nm) {
    logf_("[v1] netmap packet filter: (not ready yet)");
    // Without a map there are no matches and no local addresses, and the same filter serves as
    // both the normal and the jailed one.
    const auto f = filter::Filter::New({}, nullptr, prefixtable::IPSet(), logSet, nullptr, logf_);
    setFilter(f);
    e_->SetJailedFilter(f);
    return;
  }
  const auto old = e_->GetFilter();
  if (shieldsUp) {
    logf_("[v1] netmap packet filter: (shields up)");
    setFilter(filter::Filter::NewShieldsUpFilter(localSet, logSet, old, logf_));
  } else {
    logf_("[v1] netmap packet filter: %v filters", in->FilterMatch->size());
    // The filter keeps the callback, so it holds the backend weakly and does not extend its life.
    // Once the backend is gone, the capability check answers false.
    const auto w = weak_from_this();
    auto f = filter::Filter::New(
        *in->FilterMatch,
        [w](const netip::Addr& src, const corvcfg::nodecap::Cap& cap) {
          auto b = w.lock();
          return b != nullptr && b->srcIPHasCapForFilter(src, cap);
        },
        localSet, logSet, old, logf_);
    // The hooks are copied in before setFilter, so the filter is complete when it is installed.
    const auto& hooks = ExtensionHost::HooksOf(extHost_.get()).Filter;
    f->IngressAllowHooks.assign(hooks.IngressAllowHooks.begin(), hooks.IngressAllowHooks.end());
    f->LinkLocalAllowHooks.assign(hooks.LinkLocalAllowHooks.begin(), hooks.LinkLocalAllowHooks.end());
    setFilter(f);
  }
  // Jailed traffic gets a shields-up filter whatever the prefs say.
  e_->SetJailedFilter(filter::Filter::NewShieldsUpFilter(localSet, logSet, e_->GetJailedFilter(), logf_));
  // Handed to goTracker_ instead of being called directly, as mu_ is held here.
  if (auto ssh = sshServer_.Current()) goTracker_.Start([ssh = std::move(ssh)] { ssh->OnPolicyChange(); });
}

// Answers false whenever something is missing: an empty capability, an address that belongs to no
// node, or a node that is not valid. A peer limited to the peer API is refused even if it has the
// capability.
bool LocalBackend::srcIPHasCapForFilter(const netip::Addr& src, const corvcfg::nodecap::Cap& cap) {
  if (cap.str().empty()) return false;
  const auto nb = currentNode();
  const auto id = nb->NodeByAddr(src);
  if (!id) return false;
  const corvcfg::NodeView n = nb->NodeByID(*id);
  if (!n.Valid() || n->UnsignedPeerAPIOnly) return false;
  return n->HasCap(cap);
}

bool packetFilterPermitsUnlockedNodes(const std::unordered_map<corvcfg::NodeID, corvcfg::NodeView>& peers,
                                      const std::vector<filtertype::Match>& matches) {
  prefixtable::IPSet::Builder b;
  int unsigned_peers = 0;
  for (const auto& [id, p] : peers) {
    if (!p.Valid() || !p->UnsignedPeerAPIOnly) continue;
    unsigned_peers++;
    if (p->AllowedIPs) {
      for (const auto& pfx : *p->AllowedIPs) b.AddPrefix(pfx);
    }
  }
  if (unsigned_peers == 0) return false;
  const prefixtable::IPSet set = std::move(b).Build();
  for (const auto& m : matches) {
    if (m.Dsts.empty()) continue;
    for (const auto& src : m.Srcs) {
      const prefixtable::IPRange sr = prefixtable::IPRange::FromPrefix(src);
      if (!sr.IsValid()) continue;
      for (const auto& r : set.Ranges()) {
        // Ranges of different address families cannot overlap, so they are skipped before the ends
        // are compared.
        if (r.From().Is4() != sr.From().Is4()) continue;
        // Overlap: each starts no later than the other ends.
        if (!(r.To() < sr.From()) && !(sr.To() < r.From())) return true;
      }
    }
  }
  return false;
}

Error addServiceIPs(prefixtable::IPSet::Builder& b, const corvcfg::NodeView& self) {
  if (!self.Valid()) return Error();
  // The view points at the map inside the node and shares ownership of the whole node, so the map
  // is not copied and cannot vanish while it is read.
  const corvcfg::NodeCapMapView caps =
      self->CapMap ? corvcfg::NodeCapMapView(std::shared_ptr<const corvcfg::NodeCapMap>(self.shared(), &*self->CapMap))
                   : corvcfg::NodeCapMapView();
  HV_ASSIGN_OR_RETURN(auto values, corvcfg::UnmarshalNodeCapViewJSON<corvcfg::ServiceIPMappings>(
                                       caps, corvcfg::nodecap::Cap("service-host")));
  if (!values) return Error();
  for (const auto& mapping : *values) {
    for (const auto& [name, addrs] : mapping) {
      if (!addrs) continue;
      for (const auto& a : *addrs) b.AddPrefix(netip::Prefix(a, a.BitLen()));
    }
  }
  return Error();
}

interfaceRouteSet interfaceRoutesFrom(const netmon::InterfaceList& ifs) {
  prefixtable::IPSet::Builder b;
  interfaceRouteSet out;
  netmon::ForeachInterfaceAddress(ifs, [&](const netmon::Interface&, const netip::Prefix& pfx) {
    if (qvaddr::IsCorvaneIP(pfx.addr()) || isSingleAddress(pfx)) return;
    out.hostIPs.push_back(pfx.addr());
    b.AddPrefix(pfx);
  });
  out.set = std::move(b).Build();
  return out;
}

Result<interfaceRouteSet> interfaceRoutes() {
  HV_ASSIGN_OR_RETURN(netmon::InterfaceList ifs, netmon::GetInterfaceList());
  return interfaceRoutesFrom(ifs);
}

Result<prefixtable::IPSet> shrinkDefaultRoute(const netip::Prefix& route, const prefixtable::IPSet* ifaces,
                                              const std::vector<netip::Addr>& hostIPs) {
  if (!route.IsValid()) return Errorf("invalid default route %v", route);
  prefixtable::IPSet::Builder b;
  b.AddPrefix(route);
  if (ifaces != nullptr) {
    for (const auto& r : ifaces->Ranges()) b.RemoveRange(r);
  }
  for (const auto& ip : hostIPs) {
    if (route.Contains(ip)) b.AddPrefix(netip::Prefix(ip, ip.BitLen()));
  }
  for (const auto& p : defaultRouteExclusions()) b.RemovePrefix(p);
  return std::move(b).Build();
}

}  // namespace halvern::ipnlocal
