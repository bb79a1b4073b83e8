// File: ipn/ipnlocal/reconfig.h
//
// The pure parts of engine reconfiguration and of the packet filter's
// inputs: the one-CGNAT-route rule, the split of the machine's interface
// prefixes and the address sets the filter is built from (the inputs
// record is filter_inputs.h's). LocalBackend's authReconfig, routerConfigLocked and
// updateFilterLocked use them (reconfig.cc, router_config.cc,
// packet_filter.cc).
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "net/netmon/interfaces.h"
#include "net/netmon/monitor.h"
#include "ipn/ipnlocal/filter_inputs.h"
#include "platform/prefixtable/ip_set.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::ipnlocal {

// Whether one route should cover all of 100.64.0.0/10. The knob decides
// when set; else only "plan9" (always) and "macOS"/"android" (when no
// interface has a CGNAT address) say yes. netMon and knobs may be null.
bool shouldUseOneCGNATRoute(const logger::Logf& logf, netmon::Monitor* netMon, const controlknobs::Knobs* knobs,
                            std::string_view os);

// The prefix with its address unmapped (IPv4-mapped IPv6 becomes IPv4, the
// zone goes); invalid when the length no longer fits or p is invalid.
netip::Prefix unmapIPPrefix(const netip::Prefix& p);

struct interfacePrefixes {
  std::vector<netip::Prefix> internal;  // loopback (and Hyper-V on "windows")
  std::vector<netip::Prefix> external;
};
// Each interface prefix that is neither a mesh address nor a single address,
// split into internal and external, each as its fewest prefixes.
interfacePrefixes internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs, std::string_view os);
// The same over the machine's interfaces, as this engine's own platform.
Result<interfacePrefixes> internalAndExternalInterfaces();

// Whether a rule with destinations admits a source inside the allowed IPs
// of a peer that is reachable only for its peer API without a signature.
bool packetFilterPermitsUnlockedNodes(const std::unordered_map<corvcfg::NodeID, corvcfg::NodeView>& peers,
                                      const std::vector<filtertype::Match>& matches);

// Adds every address of the self node's "service-host" capability to b;
// the first value that does not decode is the error. self may be invalid.
Error addServiceIPs(prefixtable::IPSet::Builder& b, const corvcfg::NodeView& self);

// The machine's interface prefixes (without mesh and single addresses) and
// the addresses of those prefixes.
struct interfaceRouteSet {
  prefixtable::IPSet set;
  std::vector<netip::Addr> hostIPs;
};
interfaceRouteSet interfaceRoutesFrom(const netmon::InterfaceList& ifs);
Result<interfaceRouteSet> interfaceRoutes();

// What of an advertised default route counts as local: the route without
// the interface prefixes (absent: none) and the private, link-local,
// multicast and mesh ranges, with the host addresses it contains put back
// unless they fall in those ranges.
Result<prefixtable::IPSet> shrinkDefaultRoute(const netip::Prefix& route, const prefixtable::IPSet* ifaces,
                                              const std::vector<netip::Addr>& hostIPs);

}  // namespace halvern::ipnlocal
