// The router configuration: own addresses, the routes into the mesh, the
// LAN lists of an exit node, subnet routing and netfilter settings.
#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/reconfig.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::ipnlocal {

namespace {

std::vector<netip::Prefix> unmapAll(const std::vector<netip::Prefix>& in) {
  std::vector<netip::Prefix> out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(unmapIPPrefix(p));
  return out;
}

}  // namespace

router::Config LocalBackend::routerConfigLocked(const wgcfg::Config& cfg, const ipn::Prefs& prefs,
                                                const netmap::NetworkMap* nm) {
  // Only an explicit "false" turns stateful filtering on.
  const auto [noStateful, set] = prefs.NoStatefulFiltering.Get();
  const bool exitInUse = !prefs.ExitNodeID.empty() || prefs.ExitNodeIP.IsValid();

  router::Config rs;
  rs.LocalAddrs = unmapAll(cfg.Addresses);
  rs.SubnetRoutes = unmapAll(prefs.AdvertiseRoutes ? *prefs.AdvertiseRoutes : std::vector<netip::Prefix>{});
  rs.SNATSubnetRoutes = !prefs.NoSNAT;
  rs.StatefulFiltering = set && !noStateful;
  rs.NetfilterMode = prefs.NetfilterMode.value();
  // No capability forces a netfilter kind here: the prefs' choice stands.
  rs.NetfilterKind = prefs.NetfilterKind;
  rs.RemoveCGNATDropRule =
      nm != nullptr && nm->HasCap(corvcfg::nodecap::Cap(corvcfg::CapabilityName("disable-linux-cgnat-drop-rule")));
  // No Linux distribution this builds for turns netfilter off.

  std::vector<netip::Prefix> routes = currentNode()->osRoutes();
  if (exitInUse) {
    bool have4 = false, have6 = false;
    for (const auto& r : routes) {
      have4 = have4 || r == qvaddr::DefaultRouteV4();
      have6 = have6 || r == qvaddr::DefaultRouteV6();
      if (have4 && have6) break;
    }
    if (!have4) routes.push_back(qvaddr::DefaultRouteV4());
    if (!have6) routes.push_back(qvaddr::DefaultRouteV6());

    auto ifs = internalAndExternalInterfaces();
    if (!ifs.ok()) {
      logf_("failed to discover interface ips: %v", ifs.error());
      ifs = interfacePrefixes{};
    }
    std::vector<netip::Prefix> local = ifs->internal;
    if (prefs.ExitNodeAllowLANAccess) {
      local.insert(local.end(), ifs->external.begin(), ifs->external.end());
    } else {
      routes.insert(routes.end(), ifs->external.begin(), ifs->external.end());
    }
    logf_("allowing exit node access to local IPs: %v", local);
    rs.LocalRoutes = std::move(local);
  }

  bool local4 = false, local6 = false;
  for (const auto& p : *rs.LocalAddrs) {
    local4 = local4 || p.addr().Is4();
    local6 = local6 || p.addr().Is6();
  }
  if (local4) routes.emplace_back(qvaddr::CorvaneServiceIP(), 32);
  if (local6) routes.emplace_back(qvaddr::CorvaneServiceIPv6(), 128);
  if (nm != nullptr) {
    if (const auto svc = nm->GetIPVIPServiceMap()) {
      for (const auto& [addr, name] : *svc) {
        if ((addr.Is4() && local4) || (addr.Is6() && local6)) routes.emplace_back(addr, addr.BitLen());
      }
    }
  }
  if (auto [extra, ok] = ExtensionHost::HooksOf(extHost_.get()).ExtraRouterConfigRoutes.GetOk(); ok) {
    const views::Slice<netip::Prefix> more = extra();
    for (size_t i = 0; i < more.Len(); i++) routes.push_back(more.At(i));
  }
  rs.Routes = std::move(routes);
  return rs;
}

}  // namespace halvern::ipnlocal
