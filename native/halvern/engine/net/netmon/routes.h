// File: net/netmon/routes.h
//
// The routing table: the interface of the default route, the home router
// and the own address on its network, and the kernel's choice of route for
// one destination. The table is read through `RouteTable` so tests can hand
// in a fixed one; the system's is an rtnetlink dump of the main table
// (routes of other tables are policy routes and do not count).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/netlink.h"

namespace halvern::netmon {

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The main table's routes of both families, in the kernel's order.
  virtual Result<std::vector<RouteMessage>> Routes() = 0;
};

// The main table of this machine (of the calling task's network namespace).
std::shared_ptr<RouteTable> SystemRouteTable();

// "no gateway index found"
const Error& ErrNoGatewayIndexFound();

// A default route: length 0 with a gateway.
bool IsDefaultGateway(const RouteMessage& r);

// The interface index of the first IPv4 or IPv6 default route.
Result<int> DefaultRouteInterfaceIndex(RouteTable& table);
Result<int> DefaultRouteInterfaceIndex();

struct DefaultRouteDetails {
  std::string name;
  std::string desc;  // always empty
  int index = 0;
};
// "no os provided default route interface found": nothing here sets one.
Result<DefaultRouteDetails> OSDefaultRoute();
// The default-route interface, its name looked up now.
Result<DefaultRouteDetails> DefaultRoute();

// Linux has no delegated interfaces: always empty.
Result<std::string> InterfaceDebugExtras(int index);

struct HomeRouter {
  netip::Addr gateway;
  netip::Addr self;
  bool found = false;
};
// The IPv4 home router and the machine's IPv4 address on its network; when
// the route gives no preferred source, an up interface's private prefix
// holding the (private) gateway supplies it.
HomeRouter LikelyHomeRouterIP(RouteTable& table, const InterfaceList& ifs, bool ignore_route_self);
HomeRouter LikelyHomeRouterIP();

}  // namespace halvern::netmon
