#include "host/halvern/netlink_path_monitor.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace velmora::core {
namespace {

using halvern::netmon::AddrMessage;
using halvern::netmon::LinkMessage;
using halvern::netmon::RouteMessage;

LinkMessage Link(int index, std::string name, uint32_t flags, size_t hw = 6, std::string kind = "") {
  LinkMessage l;
  l.index = index;
  l.name = std::move(name);
  l.flags = flags;
  l.hwaddr.assign(hw, 0x02);
  l.kind = std::move(kind);
  return l;
}

RouteMessage DefaultVia(int oif) {
  RouteMessage r;
  r.family = AF_INET;
  r.type = RTN_UNICAST;
  r.table = RT_TABLE_MAIN;
  r.oif = oif;
  return r;
}

AddrMessage Addr(int index) {
  AddrMessage a;
  a.index = index;
  return a;
}

TEST(PathFromTables, UsableThroughAnUpLinkListingLinksWithAddresses) {
  const std::vector<LinkMessage> links = {
      Link(1, "lo", IFF_UP | IFF_LOOPBACK, 6), Link(2, "eth0", IFF_UP), Link(3, "wlp2s0", IFF_UP),
      Link(4, "wwan0", IFF_UP, 0),           Link(5, "utun4", IFF_UP, 0, "tun"), Link(6, "eth1", 0),
      Link(7, "dummy0", IFF_UP, 6, "dummy"), Link(8, "eth2", IFF_UP)};
  const std::vector<AddrMessage> addrs = {Addr(1), Addr(2), Addr(3), Addr(4), Addr(5), Addr(6), Addr(7)};
  auto wireless = [](const std::string& n) { return n == "wlp2s0"; };

  NetworkPath p = PathFromTables(links, addrs, {DefaultVia(2)}, wireless);
  EXPECT_TRUE(p.satisfied);
  EXPECT_EQ(PathSignature(p),
            "dummy0=other,eth0=wiredEthernet,lo=loopback,utun4=other,wlp2s0=wifi,wwan0=cellular");

  struct Case {
    const char* what;
    std::vector<RouteMessage> routes;
  };
  RouteMessage not_default = DefaultVia(2);
  not_default.dst_len = 24;
  RouteMessage unreachable = DefaultVia(2);
  unreachable.type = RTN_UNREACHABLE;
  for (const Case& c : std::vector<Case>{{"no routes", {}},
                                         {"through a down link", {DefaultVia(6)}},
                                         {"through loopback", {DefaultVia(1)}},
                                         {"not a default route", {not_default}},
                                         {"an unreachable default", {unreachable}}}) {
    EXPECT_FALSE(PathFromTables(links, addrs, c.routes, wireless).satisfied) << c.what;
  }
}

}  // namespace
}  // namespace velmora::core
