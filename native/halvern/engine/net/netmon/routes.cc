/*
 * Finds the default route's interface and the likely home router from the kernel's main routing
 * table. DefaultRoute takes the index of the first default route and resolves it to a link name,
 * while LikelyHomeRouterIP takes the first IPv4 gateway and then looks for the machine's own
 * address beside it. The system table opens a new netlink requester for each dump, so no routes
 * are kept between calls.
 */
#include "net/netmon/routes.h"

#include <linux/rtnetlink.h>

#include <cstdio>

#include "base/sprintf.h"
#include "envknob/envknob.h"

namespace halvern::netmon {
namespace {

class NetlinkRouteTable final : public RouteTable {
 public:
  Result<std::vector<RouteMessage>> Routes() override {
    HV_ASSIGN_OR_RETURN(auto nl, NetlinkRequester::Open());
    return nl->DumpRoutes(RT_TABLE_MAIN);
  }
};

}  // namespace

std::shared_ptr<RouteTable> SystemRouteTable() { return std::make_shared<NetlinkRouteTable>(); }

const Error& ErrNoGatewayIndexFound() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("no gateway index found"));
  return e;
}

bool IsDefaultGateway(const RouteMessage& r) {
  // The type check leaves out unreachable and blackhole defaults, and the gateway check leaves out
  // a default that names only a device.
  return r.dst_len == 0 && r.gateway.IsValid() && r.type == RTN_UNICAST;
}

Result<int> DefaultRouteInterfaceIndex(RouteTable& table) {
  auto routes = table.Routes();
  if (!routes.ok()) return Errorf("route.FetchRIB: %w", routes.error());
  for (const RouteMessage& r : *routes) {
    if (IsDefaultGateway(r)) return r.oif;
  }
  return ErrNoGatewayIndexFound();
}

Result<int> DefaultRouteInterfaceIndex() { return DefaultRouteInterfaceIndex(*SystemRouteTable()); }

Result<DefaultRouteDetails> OSDefaultRoute() {
  return Error::New("no os provided default route interface found");
}

Result<DefaultRouteDetails> DefaultRoute() {
  if (auto d = OSDefaultRoute(); d.ok()) return d;
  HV_ASSIGN_OR_RETURN(int index, DefaultRouteInterfaceIndex());
  HV_ASSIGN_OR_RETURN(auto nl, NetlinkRequester::Open());
  HV_ASSIGN_OR_RETURN(LinkMessage link, nl->GetLink(index));
  return DefaultRouteDetails{link.name, "", index};
}

Result<std::string> InterfaceDebugExtras(int) { return std::string(); }

HomeRouter LikelyHomeRouterIP(RouteTable& table, const InterfaceList& ifs, bool ignore_route_self) {
  HomeRouter out;
  auto routes = table.Routes();
  if (!routes.ok()) {
    std::fprintf(stderr, "routerIP/FetchRIB: %s\n", routes.error().Message().c_str());
    return out;
  }
  bool have_gw = false;
  for (const RouteMessage& r : *routes) {
    if (!IsDefaultGateway(r) || !r.gateway.Is4()) continue;
    out.gateway = r.gateway;
    // Without an IPv4 preferred source, self stays invalid and the interface scan below has to
    // find it.
    if (r.prefsrc.Is4()) out.self = r.prefsrc;
    have_gw = true;
    break;
  }
  if (!have_gw) return out;
  if (ignore_route_self) out.self = netip::Addr();
  if (out.self.IsValid()) {
    out.found = true;
    return out;
  }
  ForeachInterfaceAddress(ifs, [&](const Interface& iface, const netip::Prefix& p) {
    // The callback cannot break out of the iteration, so the found test makes the first match win.
    if (out.found || !iface.IsUp() || !p.addr().Is4()) return;
    if (p.Contains(out.gateway) && out.gateway.IsPrivate() && p.addr().IsPrivate()) {
      out.self = p.addr();
      out.found = true;
    }
  });
  return out;
}

HomeRouter LikelyHomeRouterIP() {
  static const auto ignore_self = envknob::RegisterBool("QV_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF");
  // If the listing fails, an empty list is passed on, and a preferred source from the route can
  // still give the answer.
  auto ifs = GetInterfaceList();
  return LikelyHomeRouterIP(*SystemRouteTable(), ifs.ok() ? *ifs : InterfaceList{}, ignore_self());
}

}  // namespace halvern::netmon
