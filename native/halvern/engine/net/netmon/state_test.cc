/*
 * Checks snapshots, address selection, change deltas and default route lookup against made-up
 * interfaces and routes. Iface builds one interface, BuildState turns a list of them into a
 * snapshot, and the tests compare flags, texts and deltas with fixed expectations. FixedRoutes
 * takes the place of the kernel's table for the route tests. Only the last test calls GetState and
 * so depends on the machine it runs on.
 */
#include "net/netmon/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "feature/feature.h"
#include "net/httpclient/message.h"
#include "net/netmon/change_delta.h"

namespace halvern::netmon {
namespace {

using ::testing::ElementsAre;

// The tests make an interface down by passing IFF_BROADCAST alone, which lacks IFF_UP.
constexpr uint32_t kLinkUp = IFF_UP | IFF_RUNNING;

// The MTU is always 1500 and no hardware address is set, so two interfaces built here differ only
// by the arguments.
Interface Iface(int index, std::string name, uint32_t flags, std::vector<std::string> addrs, std::string kind = "") {
  auto os = std::make_shared<OSInterface>();
  os->index = index;
  os->mtu = 1500;
  os->name = std::move(name);
  os->flags = flags;
  os->kind = std::move(kind);
  for (const auto& a : addrs) os->addrs.push_back(netip::MustParsePrefix(a));
  Interface i;
  i.Interface = os;
  return i;
}

std::vector<netip::Addr> Addrs(std::vector<std::string> s) {
  std::vector<netip::Addr> out;
  for (const auto& a : s) out.push_back(netip::MustParseAddr(a));
  return out;
}

TEST(StateTest, AddressFamilyRules) {
  struct Case {
    const char* what;
    Interface iface;
    bool v4, v6;
  };
  // Every case lists a single interface. The "down" case has good addresses of both families and
  // still sets no flag, and the two ULA cases differ only in their prefix: fd7a:115c:a1e0::5 is
  // not counted, fd00::5 is.
  const Case cases[] = {
      {"private v4", Iface(2, "en0", kLinkUp, {"192.168.1.5/24"}), true, false},
      {"global v6", Iface(2, "en0", kLinkUp, {"2001:db8::5/64"}), false, true},
      {"link-local only", Iface(2, "en0", kLinkUp, {"169.254.3.4/16", "fe80::1/64"}), false, false},
      {"down", Iface(2, "en0", IFF_BROADCAST, {"192.168.1.5/24", "2001:db8::5/64"}), false, false},
      {"uninteresting name", Iface(3, "awdl0", kLinkUp, {"192.168.1.5/24"}), false, false},
      {"tunnel kind is not interesting", Iface(4, "velmora0", kLinkUp, {"10.0.0.1/8"}, "tun"), false, false},
      {"mesh ULA", Iface(2, "en0", kLinkUp, {"fd7a:115c:a1e0::5/64"}), false, false},
      {"other ULA", Iface(2, "en0", kLinkUp, {"fd00::5/64"}), false, true},
      {"loopback", Iface(1, "lo", kLinkUp | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}), false, false},
  };
  for (const Case& c : cases) {
    auto s = BuildState({c.iface}, 0);
    EXPECT_EQ(s->HaveV4, c.v4) << c.what;
    EXPECT_EQ(s->HaveV6, c.v6) << c.what;
    // Whatever counts, every interface and address is listed.
    EXPECT_EQ(s->Interface.size(), 1u) << c.what;
    // With one interface listed, begin() is its only entry.
    EXPECT_EQ(s->InterfaceIPs.begin()->second.size(), c.iface.Addrs().size()) << c.what;
  }
}

TEST(StateTest, MeshInterfaceRecognition) {
  const auto tun = Iface(5, "velmora0", kLinkUp, {"100.64.0.5/32"}, "tun");
  EXPECT_TRUE(IsCorvaneInterface(tun, tun.Addrs()));
  const auto other_tun = Iface(6, "tun1", kLinkUp, {"10.8.0.1/24"}, "tun");
  EXPECT_FALSE(IsCorvaneInterface(other_tun, other_tun.Addrs()));
  // The name alone does not make a mesh interface, the kind does.
  const auto dummy = Iface(7, "en0", kLinkUp, {"100.64.0.6/10"});
  EXPECT_FALSE(IsCorvaneInterface(dummy, dummy.Addrs()));
  // This one has neither a kind nor an address, so only its name is left to be recognised.
  EXPECT_TRUE(IsCorvaneInterface(Iface(8, "corvane0", kLinkUp, {}), {}));
  EXPECT_TRUE(HasCGNATInterface({dummy}));
  EXPECT_FALSE(HasCGNATInterface({tun}));
}

TEST(StateTest, AltAddrsReplaceTheOSList) {
  auto i = Iface(2, "en0", kLinkUp, {"192.168.1.5/24"});
  i.AltAddrs = std::vector<netip::Prefix>{};
  EXPECT_TRUE(i.Addrs().empty());
  EXPECT_FALSE(BuildState({i}, 0)->HaveV4);
}

TEST(StateTest, LocalAddresses) {
  const InterfaceList ifs = {
      Iface(1, "lo", kLinkUp | IFF_LOOPBACK, {"127.0.0.1/8", "::1/128"}),
      Iface(2, "en0", kLinkUp,
            {"192.168.1.5/24", "2001:db8::3/64", "2001:db8::1/64", "2001:db8::2/64", "2001:db8:1::1/64",
             "fe80::1/64", "100.64.0.9/10", "fd00::1/64"}),
      Iface(3, "en1", IFF_BROADCAST, {"10.0.0.1/8"}),
      Iface(4, "zt0", kLinkUp, {"10.1.0.1/16"}),
  };
  // The /64 lists ::3, ::1 and ::2 in that order. The limit of two keeps ::3 and ::1, and the
  // result is sorted afterwards, so ::2 is missing although it is lower than ::3. 2001:db8:1::1
  // lies in another /64 and is not affected by that limit. The addresses of the down en1 and of
  // zt0 do not appear either.
  auto la = LocalAddressesOf(ifs, false);
  // The first two of the three addresses in one /64 (the kernel's order);
  // mesh, link-local and unique-local addresses dropped.
  EXPECT_EQ(la.regular, Addrs({"192.168.1.5", "2001:db8::1", "2001:db8::3", "2001:db8:1::1"}));
  EXPECT_EQ(la.loopback, Addrs({"127.0.0.1", "::1"}));
  // Passing true lets one more address in: the four above become five.
  EXPECT_EQ(LocalAddressesOf(ifs, true).regular.size(), 5u);

  // Without regular addresses the link-local IPv4 and unique-local IPv6 ones stand in.
  auto fallback = LocalAddressesOf({Iface(2, "en0", kLinkUp, {"169.254.1.2/16", "fe80::1/64", "fd00::1/64"})}, false);
  EXPECT_EQ(fallback.regular, Addrs({"169.254.1.2", "fd00::1"}));
}

TEST(StateTest, EqualityIsOrderSensitive) {
  auto a = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24", "192.168.1.9/24"})}, 2);
  auto b = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24", "192.168.1.9/24"})}, 2);
  EXPECT_TRUE(StatesEqual(a, b));
  // Snapshots are pointers to const, so the test copies one to be able to alter it. The swap keeps
  // the same two prefixes and changes only their order.
  auto c = std::make_shared<State>(*b);
  std::swap(c->InterfaceIPs["en0"][0], c->InterfaceIPs["en0"][1]);
  EXPECT_FALSE(StatesEqual(a, c));
  EXPECT_TRUE(StatesEqual(nullptr, nullptr));
  EXPECT_FALSE(StatesEqual(nullptr, a));
}

TEST(StateTest, SummaryText) {
  // The default route index 3 is wlan0, which is down but still shown, after the up en0. lo and
  // awdl0 have only loopback and link-local addresses and are left out. en0 is given fe80::1
  // before 2001:db8::5 but prints them the other way round, as the snapshot keeps its addresses
  // sorted.
  auto s = BuildState(
      {
          Iface(1, "lo", kLinkUp | IFF_LOOPBACK, {"127.0.0.1/8"}),
          Iface(3, "wlan0", IFF_BROADCAST, {"10.0.0.1/8"}),
          Iface(2, "en0", kLinkUp, {"192.168.1.5/24", "fe80::1/64", "2001:db8::5/64"}),
          Iface(4, "awdl0", kLinkUp, {"fe80::9/64"}),
      },
      3);
  EXPECT_EQ(s->String(),
            "interfaces.State{defaultRoute=wlan0 ifs={en0:[192.168.1.5/24 2001:db8::5/64 llu6] wlan0:down} "
            "v4=true v6=true}");
}

TEST(StateTest, DiffText) {
  EXPECT_EQ(InterfaceDiff(nullptr, nullptr), "");
  // en1 has no addresses, so its removal below gives an "if" item but no "ips" item.
  auto a = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24"}), Iface(3, "en1", kLinkUp, {})}, 2);
  EXPECT_EQ(InterfaceDiff(nullptr, a), "old=nil");
  EXPECT_EQ(InterfaceDiff(a, nullptr), "new=nil");
  auto down = Iface(2, "en0", IFF_BROADCAST, {"192.168.1.5/24", "2001:db8::5/64"});
  // Both snapshots have two interfaces, so no count item is expected. The 2001:db8::5 of en0 does
  // not set HaveV6 because en0 is down, and en2 keeps HaveV4 true, so neither flag shows up in the
  // text.
  auto b = BuildState({down, Iface(4, "en2", kLinkUp, {"10.1.1.1/24"})}, 4);
  EXPECT_EQ(InterfaceDiff(a, b),
            "DefaultRoute: \"en0\"->\"en2\"; if en0 flags: up|running->broadcast; if en1: removed; "
            "if en2: added; ips en0: [192.168.1.5/24]->[192.168.1.5/24 2001:db8::5/64]; "
            "ips en2: added [10.1.1.1/24]");
}

TEST(ChangeDeltaTest, Flags) {
  const auto base = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24"}), Iface(3, "en1", kLinkUp, {"10.0.0.2/8"})}, 2);
  struct Case {
    const char* what;
    StatePtr next;
    Duration jump;
    bool ips, default_changed, rebind;
  };
  // Each case is compared with base, where en0 has index 2 and is the default. A new link-local
  // address is no address change. Moving the default to en1 asks for a rebind when en1 is up, but
  // not when it is down. With nothing else changed, a jump of 23 seconds asks for no rebind, while
  // 600 seconds does.
  const Case cases[] = {
      {"same", base, Duration(0), false, false, false},
      {"new global v6", BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24", "2001:db8::7/64"}),
                                    Iface(3, "en1", kLinkUp, {"10.0.0.2/8"})}, 2),
       Duration(0), true, false, true},
      {"new link-local v6", BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24", "fe80::7/64"}),
                                        Iface(3, "en1", kLinkUp, {"10.0.0.2/8"})}, 2),
       Duration(0), false, false, false},
      {"default to an up link", BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24"}),
                                            Iface(3, "en1", kLinkUp, {"10.0.0.2/8"})}, 3),
       Duration(0), false, true, true},
      {"default to a down link", BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24"}),
                                             Iface(3, "en1", IFF_BROADCAST, {"10.0.0.2/8"})}, 3),
       Duration(0), true, true, false},
      {"short jump", base, 23 * kSecond, false, false, false},
      {"long jump", base, 600 * kSecond, false, false, true},
  };
  for (const Case& c : cases) {
    auto d = NewChangeDelta(base, c.next, c.jump, false);
    ASSERT_TRUE(d.ok()) << c.what;
    EXPECT_EQ(d->InterfaceIPsChanged, c.ips) << c.what;
    EXPECT_EQ(d->DefaultInterfaceChanged, c.default_changed) << c.what;
    EXPECT_EQ(d->RebindLikelyRequired, c.rebind) << c.what;
  }
  // The two null cases differ: a missing new state is an error, while a missing old state marks
  // the initial one and asks for a rebind.
  EXPECT_EQ(NewChangeDelta(base, nullptr, Duration(0), false).error().Message(), "new state cannot be nil");
  auto initial = NewChangeDelta(nullptr, base, Duration(0), false);
  EXPECT_TRUE(initial->IsInitialState);
  EXPECT_TRUE(initial->RebindLikelyRequired);
}

TEST(ChangeDeltaTest, StateDescAndDisappearedIP) {
  const auto a = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.5/24"})}, 2);
  const auto b = BuildState({Iface(2, "en0", kLinkUp, {"192.168.1.6/24"})}, 2);
  // 3723 seconds are 3600 + 120 + 3, hence the 1h2m3s in the expected text.
  auto d = NewChangeDelta(a, b, 3723 * kSecond, false);
  EXPECT_EQ(d->StateDesc(),
            "old: " + a->String() + " new: " + b->String() +
                " diff: ips en0: [192.168.1.5/24]->[192.168.1.6/24] rebind-reason=[time-jumped(1h2m3s),ips-changed]");
  EXPECT_TRUE(d->InterfaceIPDisappeared(netip::MustParseAddr("192.168.1.5")));
  EXPECT_FALSE(d->InterfaceIPDisappeared(netip::MustParseAddr("192.168.1.6")));
  EXPECT_TRUE(d->TimeJumped());
}

// Routes returns a copy of the stored list, so one table can serve several lookups.
class FixedRoutes final : public RouteTable {
 public:
  explicit FixedRoutes(std::vector<RouteMessage> r) : r_(std::move(r)) {}
  Result<std::vector<RouteMessage>> Routes() override { return r_; }

 private:
  std::vector<RouteMessage> r_;
};

// dst and dst_len keep their defaults, since IsDefaultGateway accepts only length 0. Without src,
// prefsrc stays unset and LikelyHomeRouterIP has to search the interfaces.
RouteMessage Default(const char* gw, int oif, const char* src = nullptr) {
  RouteMessage r;
  r.family = 2;
  r.type = 1;  // RTN_UNICAST
  r.gateway = netip::MustParseAddr(gw);
  r.oif = oif;
  if (src) r.prefsrc = netip::MustParseAddr(src);
  return r;
}

TEST(RoutesTest, DefaultRouteAndHomeRouter) {
  RouteMessage subnet;
  subnet.family = 2;
  subnet.type = 1;
  subnet.dst_len = 24;
  subnet.dst = netip::MustParseAddr("192.168.1.0");
  subnet.oif = 2;

  // The only route has length 24 and no gateway, so it is no default route and the lookup ends in
  // the sentinel error.
  FixedRoutes none({subnet});
  EXPECT_TRUE(Is(DefaultRouteInterfaceIndex(none).error(), ErrNoGatewayIndexFound()));
  EXPECT_FALSE(LikelyHomeRouterIP(none, {}, false).found);

  FixedRoutes routes({subnet, Default("192.168.1.1", 2)});
  EXPECT_EQ(*DefaultRouteInterfaceIndex(routes), 2);
  const InterfaceList ifs = {Iface(3, "en1", IFF_BROADCAST, {"192.168.1.77/24"}),
                             Iface(2, "en0", kLinkUp, {"10.0.0.5/8", "192.168.1.20/24"})};
  auto hr = LikelyHomeRouterIP(routes, ifs, false);
  EXPECT_TRUE(hr.found);
  EXPECT_EQ(hr.gateway, netip::MustParseAddr("192.168.1.1"));
  EXPECT_EQ(hr.self, netip::MustParseAddr("192.168.1.20"));

  FixedRoutes with_src({Default("192.168.1.1", 2, "192.168.1.99")});
  // No interface holds .99: the route's preferred source is taken as it stands. With true it is
  // cleared, and the search finds .20 again.
  EXPECT_EQ(LikelyHomeRouterIP(with_src, ifs, false).self, netip::MustParseAddr("192.168.1.99"));
  EXPECT_EQ(LikelyHomeRouterIP(with_src, ifs, true).self, netip::MustParseAddr("192.168.1.20"));

  FixedRoutes public_gw({Default("203.0.113.1", 2)});
  auto pub = LikelyHomeRouterIP(public_gw, {Iface(2, "en0", kLinkUp, {"203.0.113.7/24"})}, false);
  EXPECT_FALSE(pub.found);
  EXPECT_EQ(pub.gateway, netip::MustParseAddr("203.0.113.1"));
}

// The snapshot asks the proxy hook which proxy the login endpoint would use.
TEST(StateTest, SnapshotRecordsTheLoginProxy) {
  std::string asked;
  // The hook must be set before GetState, which consults it during the call.
  feature::HookProxyFromEnvironment.Set(
      [&](const httpclient::Request& req) -> Result<std::optional<httpclient::URL>> {
        asked = req.method + " " + req.url.String();
        HV_ASSIGN_OR_RETURN(httpclient::URL proxy, httpclient::ParseURL("http://proxy.test:3128"));
        return std::optional(std::move(proxy));
      });
  auto st = GetState();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Without a usable address GetState never asks the hook, and asked would stay empty.
  if (!(*st)->AnyInterfaceUp()) GTEST_SKIP() << "no usable address on this machine";
  EXPECT_EQ(asked, "GET https://login.corvane.example/");
  EXPECT_EQ((*st)->HTTPProxy, "http://proxy.test:3128");
}

}  // namespace
}  // namespace halvern::netmon
