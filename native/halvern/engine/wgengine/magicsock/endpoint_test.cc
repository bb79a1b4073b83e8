/*
 * Exercises a peer endpoint without a live socket: how two paths are ranked, which path is offered
 * for sending while trust holds and after it ends, and what node updates change. The endpoints get
 * an empty Conn pointer, and the path-choice tests pass their times in, so nothing has to sleep.
 * Two small helpers turn literals into addresses and path qualities for the table and the
 * scenarios. A separate test pins the exported metric names and the counter behind each.
 */
#include "wgengine/magicsock/endpoint.h"

#include <gtest/gtest.h>

#include <set>

#include "wgengine/magicsock/metrics.h"

namespace halvern::magicsock {
namespace {

// A `vni` of 0 leaves the VNI unset, which makes the path a direct one.
EpAddr Ep(std::string_view s, uint32_t vni = 0) {
  EpAddr a{netip::MustParseAddrPort(s), {}};
  if (vni) a.vni.Set(vni);
  return a;
}

AddrQuality Q(std::string_view s, int ms, uint32_t vni = 0, uint32_t mtu = 0) {
  return AddrQuality{Ep(s, vni), Duration(ms * kMillisecond.count()), mtu};
}

// `want` says whether `a` beats `b`. Several pairs appear in both orders, because a relation that
// held both ways would make the chosen path flip back and forth. Directness outranks latency: 500
// ms direct beats 1 ms through a VNI. For one and the same address only the MTU decides, so 5 ms
// does not beat 9 ms there.
TEST(EndpointTest, BetterAddr) {
  struct Case {
    const char* name;
    AddrQuality a, b;
    bool want;
  } cases[] = {
      {"99 ms is not enough over 100", Q("1.1.1.1:1", 99), Q("2.2.2.2:1", 100), false},
      {"98 ms beats 100", Q("1.1.1.1:1", 98), Q("2.2.2.2:1", 100), true},
      {"100 does not beat 98", Q("2.2.2.2:1", 100), Q("1.1.1.1:1", 98), false},
      {"private beats public at equal latency", Q("192.168.1.1:1", 100), Q("1.1.1.1:1", 100), true},
      {"public does not beat private", Q("1.1.1.1:1", 100), Q("192.168.1.1:1", 100), false},
      {"ipv6 beats ipv4 at equal latency", Q("[2001:db8::1]:1", 100), Q("1.1.1.1:1", 100), true},
      {"loopback beats link-local", Q("127.0.0.1:1", 10), Q("[fe80::1]:1", 10), true},
      {"a VNI never beats direct", Q("127.0.0.1:1", 1, 7), Q("1.1.1.1:1", 500), false},
      {"direct beats a VNI", Q("1.1.1.1:1", 500), Q("127.0.0.1:1", 1, 7), true},
      {"anything beats nothing", Q("1.1.1.1:1", 500), AddrQuality{}, true},
      {"nothing beats nothing", AddrQuality{}, AddrQuality{}, false},
      {"same path, larger MTU", Q("1.1.1.1:1", 5, 0, 1500), Q("1.1.1.1:1", 5, 0, 1280), true},
      {"same path, same MTU", Q("1.1.1.1:1", 5, 0, 1280), Q("1.1.1.1:1", 9, 0, 1280), false},
  };
  for (const Case& c : cases) EXPECT_EQ(BetterAddr(c.a, c.b), c.want) << c.name;
}

// With an empty Conn pointer, conn_.lock() yields null, so the endpoint works from its own state
// alone.
std::shared_ptr<Endpoint> NewEndpoint(bool wireguard_only, int ring_cap = 2) {
  Endpoint::Init init;
  init.ring_cap = ring_cap;
  init.node_id = 1;
  init.wireguard_only = wireguard_only;
  init.fake_id = 0x0102030405060708;
  return std::make_shared<Endpoint>(std::weak_ptr<Conn>(), init, logger::Discard);
}

TEST(EndpointTest, PseudoAddressFromTheSocketsCounter) {
  auto ep = NewEndpoint(false);
  // The eight bytes of fake_id follow fd00 in order: 0x0102 prints as 102, and so on up to 0x0708
  // as 708.
  EXPECT_EQ(ep->DstAddrPort(), netip::MustParseAddrPort("[fd00:102:304:506:708::]:12345"));
}

// Times are explicit: the path choice runs on whatever clock the caller has.
TEST(EndpointTest, PathChoiceFollowsTrust) {
  // Well away from zero, since a zero mono::Time reads as "never".
  const mono::Time t0(1000 * kSecond.count());
  auto ep = NewEndpoint(false);
  EXPECT_FALSE(ep->AddrForSend(t0).udp.IsValid());
  ep->SetBestAddr(Q("1.1.1.1:1", 5), t0.Add(kTrustUDPAddrDuration));
  EXPECT_EQ(ep->AddrForSend(t0).udp, Ep("1.1.1.1:1"));
  EXPECT_EQ(ep->AddrForSend(t0.Add(kTrustUDPAddrDuration)).udp, Ep("1.1.1.1:1"));
  // Untrusted, the path is still offered (discovery would confirm it).
  EXPECT_EQ(ep->AddrForSend(t0.Add(kTrustUDPAddrDuration + kSecond)).udp, Ep("1.1.1.1:1"));
  // A new local network: the path is forgotten, not just untrusted.
  ep->NoteConnectivityChange();
  // t0 lies before the old trust deadline, so this can only be false because trust was cleared,
  // not because it ran out.
  EXPECT_FALSE(ep->BestAddrTrusted(t0));
  EXPECT_FALSE(ep->AddrForSend(t0).udp.IsValid());
  // The path is set again first; without one, the empty answer after the reset would prove
  // nothing.
  ep->SetBestAddr(Q("1.1.1.1:1", 5), t0.Add(kTrustUDPAddrDuration));
  const int64_t gen = ep->generation();
  ep->StopAndReset();
  EXPECT_FALSE(ep->AddrForSend(t0).udp.IsValid());
  EXPECT_NE(ep->generation(), gen);
}

TEST(EndpointTest, WireGuardOnlyPicksACandidateAndTrustsWhatItHears) {
  const mono::Time t0(1000 * kSecond.count());
  auto ep = NewEndpoint(true);
  EXPECT_FALSE(ep->AddrForSend(t0).udp.IsValid());
  std::vector<netip::AddrPort> eps = {netip::MustParseAddrPort("1.1.1.1:1"), netip::MustParseAddrPort("2.2.2.2:2")};
  ep->SetEndpoints(eps);
  Endpoint::SendPaths p = ep->AddrForSend(t0);
  // Either candidate is a valid choice, so the rest of the test works from `p` instead of a fixed
  // address.
  EXPECT_TRUE(p.udp == Ep("1.1.1.1:1") || p.udp == Ep("2.2.2.2:2")) << p.udp.String();
  EXPECT_TRUE(p.wireguard_pings);  // two candidates, never pinged
  // The choice holds for its trust period.
  EXPECT_EQ(ep->AddrForSend(t0.Add(kWireGuardOnlyTrust)).udp, p.udp);
  // A packet heard from the other one makes it the path.
  EpAddr other = p.udp == Ep("1.1.1.1:1") ? Ep("2.2.2.2:2") : Ep("1.1.1.1:1");
  const mono::Time t1 = t0.Add(10 * kSecond);
  EXPECT_TRUE(ep->NoteRecvActivity(other, t1));
  EXPECT_FALSE(ep->NoteRecvActivity(other, t1.Add(kSecond)));  // activity noted at most every 10 s
  EXPECT_EQ(ep->AddrForSend(t1.Add(kWireGuardOnlyRecvTrust)).udp, other);
  // One candidate only: nothing to ping.
  ep->SetEndpoints(std::span(eps).first(1));
  EXPECT_FALSE(ep->AddrForSend(t1.Add(kMinute)).wireguard_pings);
  EXPECT_EQ(ep->AddrForSend(t1.Add(kMinute)).udp, Ep("1.1.1.1:1"));
}

TEST(EndpointTest, NewServerDiscoKeyDropsTrust) {
  // SetControlDiscoKey takes no time argument, so this test starts from the real clock. Trust is
  // put an hour ahead and cannot lapse during the run: losing it must come from the key.
  const mono::Time t0 = mono::Time::Now();
  auto ep = NewEndpoint(false);
  auto k1 = key::NewDisco().Public(), k2 = key::NewDisco().Public();
  ep->SetControlDiscoKey(k1);
  ep->SetBestAddr(Q("1.1.1.1:1", 5), t0.Add(kHour));
  ep->SetControlDiscoKey(k1);
  // The one entry comes from installing the first key.
  EXPECT_EQ(ep->Changes().size(), 1u) << "the same key changes nothing";
  EXPECT_TRUE(ep->BestAddrTrusted(t0));
  ep->SetControlDiscoKey(k2);
  EXPECT_EQ(ep->disco().Load()->Key(), k2);
  EXPECT_EQ(ep->Changes().back().What, "updateFromNode-disco-key-changed");
  EXPECT_FALSE(ep->BestAddrTrusted(t0));
  EXPECT_EQ(ep->AddrForSend(t0).udp, Ep("1.1.1.1:1")) << "offered still, for discovery to confirm";
}

// The home relay region and the capability version from successive maps.
TEST(EndpointTest, NodeUpdatesHomeRelayAndCapability) {
  // The size checks below expect the history to grow by one per recorded change, so the ring needs
  // room for all of them.
  auto ep = NewEndpoint(false, 16);
  // The steps run on one endpoint, and each is judged against the state the previous one left.
  // Going from capability 120 to 121 turns relay_capable on without recording anything; a repeated
  // home of 0 records nothing either.
  struct Step {
    int64_t home, cap;
    std::string_view want_addr;
    bool relay_capable;
    std::string_view recorded;  // empty: nothing about the relay
  } steps[] = {
      {2, 120, "127.3.3.40:2", false, "updateFromNode-ZUZU"},
      {2, 121, "127.3.3.40:2", true, ""},
      {5, 121, "127.3.3.40:5", true, "updateFromNode-ZUZU"},
      {0, 121, "", true, "updateFromNode-remove-ZUZU"},
      {0, 121, "", true, ""},
  };
  for (const Step& st : steps) {
    corvcfg::Node n;
    n.ID = 1;
    n.HomeZUZU = st.home;
    n.Cap = st.cap;
    const size_t before = ep->Changes().size();
    ep->UpdateFromNode(corvcfg::NodeView(std::move(n)));
    EXPECT_EQ(ep->ZUZUAddr().IsValid() ? ep->ZUZUAddr().String() : "", st.want_addr) << st.home;
    EXPECT_EQ(ep->relay_capable(), st.relay_capable) << st.cap;
    const auto changes = ep->Changes();
    if (st.recorded.empty()) {
      EXPECT_EQ(changes.size(), before) << st.home;
    } else {
      ASSERT_EQ(changes.size(), before + 1) << st.home;
      EXPECT_EQ(changes.back().What, st.recorded);
    }
  }
  // The last step left no home, so this address can only come from the direct setter.
  ep->SetZUZUHome(corvcfg::ZUZURegionID(9));
  EXPECT_EQ(ep->ZUZUAddr(), netip::MustParseAddrPort("127.3.3.40:9"));
}

TEST(MetricsTest, ExportedNames) {
  Metrics m;
  std::vector<std::string> names;
  // A set of pointers collapses duplicates: if two of the 21 names shared a counter, it would hold
  // 20.
  std::set<const Counter*> counters;
  for (auto [name, c] : m.Named()) {
    names.emplace_back(name);
    counters.insert(c);
  }
  // Vectors compare element by element, so the order is pinned along with the spelling.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "inboundPacketsIPv4Total", "inboundPacketsIPv6Total", "inboundPacketsZUZUTotal",
                       "inboundPacketsPeerRelayIPv4Total", "inboundPacketsPeerRelayIPv6Total", "inboundBytesIPv4Total",
                       "inboundBytesIPv6Total", "inboundBytesZUZUTotal", "inboundBytesPeerRelayIPv4Total",
                       "inboundBytesPeerRelayIPv6Total", "outboundPacketsIPv4Total", "outboundPacketsIPv6Total",
                       "outboundPacketsZUZUTotal", "outboundPacketsPeerRelayIPv4Total",
                       "outboundPacketsPeerRelayIPv6Total", "outboundBytesIPv4Total", "outboundBytesIPv6Total",
                       "outboundBytesZUZUTotal", "outboundBytesPeerRelayIPv4Total", "outboundBytesPeerRelayIPv6Total",
                       "outboundPacketsDroppedErrors"}));
  EXPECT_EQ(counters.size(), names.size()) << "two names share a counter";
}

}  // namespace
}  // namespace halvern::magicsock
