/*
 * Checks the netlink parser on hand-built messages, and the filter that decides which messages the
 * route monitor may ignore. A small builder lays out one message per buffer with libmnl, and the
 * tests join the finished bytes into a datagram or pass them on alone. The filter is driven by a
 * table of messages and a fake link lookup, so none of this needs a socket or real interfaces.
 */
#include "net/netmon/netlink.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "net/netmon/route_monitor.h"

namespace halvern::netmon {
namespace {

// Builds netlink messages the way the kernel lays them out.
class Buf {
 public:
  // Reserves 4096 zeroed bytes and starts a message there, for libmnl to fill in place. The
  // returned pointer is good until the next Add, whose resize may move the storage.
  nlmsghdr* Add(uint16_t type) {
    const size_t off = bytes_.size();
    bytes_.resize(off + 4096);
    nlmsghdr* h = mnl_nlmsg_put_header(bytes_.data() + off);
    h->nlmsg_type = type;
    last_ = off;
    return h;
  }
  // Trims the reserve after the last message.
  std::span<const uint8_t> Done() {
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data() + last_);
    // Only the reserve behind the last message goes away. An earlier message would keep its
    // zero-filled gap, which the parser rejects as a length below the header's, so each message
    // here gets its own Buf.
    bytes_.resize(last_ + NLMSG_ALIGN(h->nlmsg_len));
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t last_ = 0;
};

TEST(NetlinkTest, ParsesLinkAddressAndRouteMessages) {
  Buf b;
  nlmsghdr* h = b.Add(RTM_NEWLINK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_index = 7;
  ifi->ifi_flags = IFF_UP;
  mnl_attr_put_strz(h, IFLA_IFNAME, "velmora0");
  mnl_attr_put_u32(h, IFLA_MTU, 1280);
  // The kind is nested inside IFLA_LINKINFO, so this covers the parser's second attribute table as
  // well.
  nlattr* info = mnl_attr_nest_start(h, IFLA_LINKINFO);
  mnl_attr_put_strz(h, IFLA_INFO_KIND, "tun");
  mnl_attr_nest_end(h, info);
  auto bytes = b.Done();
  std::vector<uint8_t> all(bytes.begin(), bytes.end());

  Buf a;
  h = a.Add(RTM_NEWADDR);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = 32;
  ifa->ifa_index = 7;
  // The two differ on purpose: with equal addresses the test could not tell which attribute the
  // parser took.
  const uint8_t peer[4] = {100, 64, 0, 1}, local[4] = {100, 64, 0, 5};
  mnl_attr_put(h, IFA_ADDRESS, 4, peer);
  mnl_attr_put(h, IFA_LOCAL, 4, local);
  bytes = a.Done();
  all.insert(all.end(), bytes.begin(), bytes.end());

  Buf r;
  h = r.Add(RTM_NEWROUTE);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  const uint8_t gw[4] = {192, 168, 1, 1};
  mnl_attr_put(h, RTA_GATEWAY, 4, gw);
  mnl_attr_put_u32(h, RTA_OIF, 2);
  bytes = r.Done();
  all.insert(all.end(), bytes.begin(), bytes.end());

  auto msgs = ParseNetlinkMessages(all);
  ASSERT_TRUE(msgs.ok()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 3u);
  const LinkMessage& l = (*msgs)[0].link;
  EXPECT_EQ(l.index, 7);
  EXPECT_EQ(l.name, "velmora0");
  EXPECT_EQ(l.mtu, 1280u);
  EXPECT_EQ(l.kind, "tun");
  // The own address of a point-to-point link, not the peer's.
  EXPECT_EQ((*msgs)[1].addr.prefix.String(), "100.64.0.5/32");
  const RouteMessage& rt = (*msgs)[2].route;
  EXPECT_EQ(rt.dst_len, 0);
  EXPECT_EQ(rt.gateway.String(), "192.168.1.1");
  EXPECT_EQ(rt.oif, 2);
  // No RTA_TABLE was added above, so this value comes from the fallback to rtm_table.
  EXPECT_EQ(rt.table, uint32_t{RT_TABLE_MAIN});
}

TEST(NetlinkTest, RejectsBadLengths) {
  struct Case {
    const char* what;
    uint32_t nlmsg_len;
    size_t buf_len;
  };
  // Each case trips its own part of the size check: 8 bytes cannot hold a 16-byte header, 4 is
  // below 16, 64 exceeds the 16 bytes given, and the last exceeds 20 when compared unsigned.
  const Case cases[] = {
      {"shorter than a header", 16, 8},
      {"length below the header's", 4, 16},
      {"length beyond the buffer", 64, 16},
      // Read as a negative int by libmnl's own check.
      {"length of 2^31 or more", 0xd9e21e1e, 20},
  };
  for (const Case& c : cases) {
    // Words instead of bytes give the header its 4-byte alignment. The storage stays at 32 bytes;
    // only the span's length is cut to buf_len.
    std::vector<uint32_t> words(8, 0);
    nlmsghdr h{};
    h.nlmsg_len = c.nlmsg_len;
    h.nlmsg_type = RTM_NEWLINK;
    std::memcpy(words.data(), &h, sizeof(h));
    auto r = ParseNetlinkMessages({reinterpret_cast<const uint8_t*>(words.data()), c.buf_len});
    EXPECT_FALSE(r.ok()) << c.what;
  }
  // A link message too short for its family header.
  Buf b;
  // The message is a bare 16-byte header with a consistent length, so it passes the outer check
  // and fails in the link parser for want of an ifinfomsg.
  b.Add(RTM_NEWLINK);
  EXPECT_FALSE(ParseNetlinkMessages(b.Done()).ok());
}

TEST(NetlinkTest, SkippableMessages) {
  // Stands in for the kernel's link table: 2 is an ordinary link, 3 and 4 are links to ignore, and
  // 9 fails as a link that has vanished would.
  auto lookup = [](int index) -> Result<LinkMessage> {
    LinkMessage l;
    l.index = index;
    if (index == 2) l.name = "en0";
    if (index == 3) l.name = "awdl0";
    if (index == 4) {
      l.name = "velmora0";
      l.kind = "tun";
    }
    if (index == 9) return Error::New("gone");
    return l;
  };
  // The defaults describe an ordinary main-table unicast route, so each case changes only what it
  // is about. A null dst leaves the address unset, as in a default route.
  auto route = [](const char* dst, int len, int oif, uint32_t table = RT_TABLE_MAIN, uint32_t flags = 0) {
    NetlinkMessage m;
    m.type = RTM_NEWROUTE;
    if (dst) m.route.dst = netip::MustParseAddr(dst);
    m.route.dst_len = len;
    m.route.oif = oif;
    m.route.table = table;
    m.route.flags = flags;
    m.route.type = RTN_UNICAST;
    return m;
  };
  auto addr = [](int index) {
    NetlinkMessage m;
    m.type = RTM_NEWADDR;
    m.addr.index = index;
    return m;
  };
  struct Case {
    const char* what;
    NetlinkMessage m;
    bool skip;
  };
  const Case cases[] = {
      {"address on en0", addr(2), false},
      {"address on awdl0", addr(3), true},
      {"address on the TUN", addr(4), true},
      {"address on a link that went away", addr(9), false},
      {"default route on en0", route(nullptr, 0, 2), false},
      {"route via the TUN", route("10.0.0.0", 8, 4), true},
      {"route to 169.254/16", route("169.254.0.0", 16, 2), true},
      {"route to fe80::/10", route("fe80::", 64, 2), true},
      {"multicast route", route("ff00::", 8, 2), true},
      {"other table", route("10.0.0.0", 8, 2, 100), true},
      {"cloned route", route("10.0.0.1", 32, 2, RT_TABLE_MAIN, RTM_F_CLONED), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSkippable(c.m, lookup), c.skip) << c.what;
}

}  // namespace
}  // namespace halvern::netmon
