/*
 * Tests the routing decisions and the keep-alive pings against a scripted mesh server and a fake
 * clock. The routing tests start a bridge, change its exposure or prefs, and ask the registered
 * handlers or the fallback directly; one sends real bytes to a loopback listener. The ping tests
 * feed peer lists to a keep-alive, move the clock in steps of 10 s and count the pings the fake
 * server records. Clock steps and sweeps have to alternate, since a ping's due time is judged by
 * that clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/punch_keepalive.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeApi;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;

netip::AddrPort SrAP(std::string_view s) { return netip::MustParseAddrPort(s); }

// The script has to be set before the start, because it supplies the node's own IPv4 and IPv6
// addresses that the loopback tests aim at.
std::shared_ptr<FakeMeshServer> SrStart(BridgeFixture& f) {
  f.script = [](FakeMeshServer& s) {
    s.up_result = std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.1"), netip::MustParseAddr("fd7a:115c:a1e0::1")};
  };
  return f.UpAndRunning();
}

TEST(BridgeSubnetRouter, LoopbackOnlyWhenExposed) {
  BridgeFixture f;
  auto srv = SrStart(f);
  // A loopback-only service of this node.
  auto ln = *netio::ListenTCP(SrAP("127.0.0.1:0"));
  const int port = ln->LocalAddr().ip.port();
  // Serves one connection and one read, then closes, so the task ends by itself once the relay has
  // reached it.
  Task echo = Go("sr-echo", [ln] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    uint8_t buf[64];
    auto n = (*c)->Read(buf);
    if (n.ok()) (void)(*c)->Write(std::span<const uint8_t>(buf, *n));
    (void)(*c)->Close();
  });
  const netip::AddrPort own(netip::MustParseAddr("100.64.0.1"), static_cast<uint16_t>(port));
  auto fallback = srv->Fallback();
  ASSERT_TRUE(fallback);
  // The handler is registered from the start, but with an empty list it declines the node's own
  // address.
  EXPECT_FALSE(fallback(SrAP("100.64.0.2:5000"), own).second);
  EXPECT_EQ(f.b->LoopbackExposureJSON(), R"({"ok":true,"ports":[]})");

  // 8015 is barred as the default proxy port, whatever port the proxy uses. The text entry further
  // down fails earlier, in parsing.
  EXPECT_EQ(nlohmann::json::parse(f.b->SetLoopbackExposure("[8015]"))["error"], "port 8015 cannot be exposed");
  EXPECT_EQ(nlohmann::json::parse(f.b->SetLoopbackExposure("[14000]"))["error"], "port 14000 cannot be exposed");
  EXPECT_EQ(nlohmann::json::parse(f.b->SetLoopbackExposure("[\"x\"]"))["ok"], false);
  EXPECT_EQ(f.b->SetLoopbackExposure("[" + std::to_string(port) + "]"),
            R"({"ok":true,"ports":[)" + std::to_string(port) + "]}");
  EXPECT_EQ(f.b->RouteFallbackForTest(own), "127.0.0.1:" + std::to_string(port));
  // The node's IPv6 address leads to the IPv4 loopback as well.
  EXPECT_EQ(f.b->RouteFallbackForTest(
                netip::AddrPort(netip::MustParseAddr("fd7a:115c:a1e0::1"), static_cast<uint16_t>(port))),
            "127.0.0.1:" + std::to_string(port));
  // The address is right but port 22 is not in the list.
  EXPECT_EQ(f.b->RouteFallbackForTest(SrAP("100.64.0.1:22")), "");

  // The handler blocks for as long as it relays, so it runs in a task on one end of the pipe while
  // the test talks on the other.
  auto [mine, theirs] = netio::Pipe();
  auto [handler, intercept] = fallback(SrAP("100.64.0.2:5000"), own);
  ASSERT_TRUE(intercept);
  Task relay = Go("sr-relay", [h = handler, c = mine] { h(c); });
  ASSERT_TRUE(theirs->Write("ping").ok());
  uint8_t buf[16];
  (void)theirs->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  auto n = theirs->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  // The test's end of the pipe is still open here, so this join relies on the echo service's close
  // to end the relay.
  relay.Join();
  echo.Join();

  // Kept for the next start.
  EXPECT_FALSE(f.b->Down());
  // The same bridge starts again with no new SetLoopbackExposure call, so the answer below has to
  // come from the list set before.
  SrStart(f);
  EXPECT_EQ(f.b->RouteFallbackForTest(own), "127.0.0.1:" + std::to_string(port));
  (void)ln->Close();
}

// One narrow route and both default routes are advertised. The narrow one yields dial targets,
// while the default ones show up only as the exit offer.
TEST(BridgeSubnetRouter, AdvertisedRoutesAndTheExitDecision) {
  BridgeFixture f;
  auto srv = SrStart(f);
  ipn::Prefs p;
  p.AdvertiseRoutes = wire::List<netip::Prefix>{netip::MustParsePrefix("192.168.1.0/24"),
                                                netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
  ipn::Notify n;
  n.Prefs = ipn::PrefsView(p);
  srv->Push(n);
  // The pushed prefs are in use once the status shows the routes; asking earlier could meet the
  // old, empty set.
  ASSERT_TRUE(WaitUntil([&] { return nlohmann::json::parse(f.b->Status()).contains("advertiseRoutes"); }));
  EXPECT_EQ(f.b->RouteFallbackForTest(SrAP("192.168.1.20:22")), "192.168.1.20:22");
  // The target comes back in plain IPv4 form, not as it was written.
  EXPECT_EQ(f.b->RouteFallbackForTest(SrAP("[::ffff:192.168.1.20]:22")), "192.168.1.20:22");
  EXPECT_EQ(f.b->RouteFallbackForTest(SrAP("192.168.2.20:22")), "");
  EXPECT_EQ(f.b->RouteFallbackForTest(SrAP("8.8.8.8:53")), "");  // default routes give no target
  auto unclaimed = srv->Unclaimed();
  ASSERT_TRUE(unclaimed);
  EXPECT_TRUE(unclaimed(SrAP("100.64.0.2:1"), SrAP("8.8.8.8:443")));
  // Mesh addresses stay refused although the exit is offered, in IPv4 and in IPv6.
  EXPECT_FALSE(unclaimed(SrAP("100.64.0.2:1"), SrAP("100.64.0.5:22")));
  EXPECT_FALSE(unclaimed(SrAP("100.64.0.2:1"), SrAP("[fd7a:115c:a1e0::5]:22")));
  // Without the exit offer nothing is left to the engine.
  EXPECT_EQ(nlohmann::json::parse(f.b->SetAdvertiseExitNode(false))["ok"], true);
  // The handler fetched before the change is asked again: it reads the exit flag at each call, so
  // no new registration is needed.
  EXPECT_FALSE(unclaimed(SrAP("100.64.0.2:1"), SrAP("8.8.8.8:443")));
}

// The peer map is keyed by this value, so each peer needs its own b. SrPeers uses 200 to 202 for
// its special peers, which limits n to 199.
key::NodePublic SrKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  raw[1] = 0x5a;
  return key::NodePublicFromRaw32(raw);
}

// n relayed online peers 100.64.1.<i>, one direct, one offline, one with
// only an IPv6 address.
ipnstate::Status SrPeers(int n) {
  ipnstate::Status st;
  st.Peer.emplace();
  for (int i = 1; i <= n; ++i) {
    ipnstate::PeerStatus p;
    p.Online = true;
    // The IPv6 address is listed first, so a keep-alive that simply took the first address would
    // fail the target checks.
    p.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr(Sprintf("fd7a:115c:a1e0::%d", i)),
                                            netip::MustParseAddr(Sprintf("100.64.1.%d", i))};
    (*st.Peer)[SrKey(static_cast<uint8_t>(i))] = p;
  }
  ipnstate::PeerStatus direct;
  direct.Online = true;
  // A current address marks the peer as directly connected, which leaves it without need of a
  // keep-alive.
  direct.CurAddr = "192.0.2.1:41641";
  direct.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.2.1")};
  (*st.Peer)[SrKey(200)] = direct;
  ipnstate::PeerStatus offline;
  offline.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.2.2")};
  (*st.Peer)[SrKey(201)] = offline;
  ipnstate::PeerStatus v6;
  v6.Online = true;
  v6.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("fd7a:115c:a1e0::99")};
  (*st.Peer)[SrKey(202)] = v6;
  return st;
}

// Follows one keep-alive from before Running, through full sweeps of a long list, to the growing
// pauses for a silent peer.
TEST(BridgePunch, CandidatesSweepsAndBackOff) {
  BridgeFixture f;
  // Holds the start back until ReleaseUp, which gives the test a sweep before the Running state.
  f.script = [](FakeMeshServer& s) { s.up_blocks = true; };
  f.b->SetListener(f.listener);
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  auto srv = f.Last();
  srv->Api([](FakeApi& a) { a.status = SrPeers(20); });
  (void)f.b->Peers();
  auto punch = f.b->PunchForTest();
  ASSERT_TRUE(punch);
  std::vector<netip::Addr> targets = punch->TargetsForTest();
  // Twenty relayed peers and the IPv6-only one make 21; the direct and the offline peer are left
  // out.
  ASSERT_EQ(targets.size(), 21u);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), netip::MustParseAddr("100.64.2.1")), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), netip::MustParseAddr("100.64.2.2")), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), netip::MustParseAddr("fd7a:115c:a1e0::99")), 1);
  // Peer 1 also has an IPv4 address, and that one is used instead.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), netip::MustParseAddr("fd7a:115c:a1e0::1")), 0);
  auto pings = [&] { return srv->Api([](FakeApi& a) { return a.pings.size(); }); };

  // Each step waits for its sweep to end: a tick still being handled when
  // the clock moves on would run late and blur the counts.
  int64_t sweeps = 0;
  // Waits on the sweep count and not on pings, because a sweep may rightly send none.
  auto sweep = [&] {
    f.clock->Advance(std::chrono::seconds(10));
    ++sweeps;
    return WaitUntil([&] { return punch->SweepsForTest() == sweeps; });
  };
  // Before Running nothing goes out; a sweep after Running pings 8.
  ASSERT_TRUE(WaitUntil([&] { return f.clock->ArmedAt(f.clock->Now().Add(std::chrono::seconds(10))) > 0; }));
  ASSERT_TRUE(sweep());
  EXPECT_EQ(pings(), 0u);
  srv->ReleaseUp();
  ASSERT_FALSE(f.listener->WaitState("Running").is_null());
  ASSERT_TRUE(sweep());
  // Only 8 of the 21 targets are pinged in a sweep.
  ASSERT_EQ(pings(), 8u);
  ASSERT_TRUE(sweep());
  ASSERT_EQ(pings(), 16u);
  std::vector<std::string> sent = srv->Api([](FakeApi& a) { return a.pings; });
  // The same first 8 of the list each time (4 at once, so in any order).
  std::vector<std::string> first(sent.begin(), sent.begin() + 8), second(sent.begin() + 8, sent.end());
  // Sorting removes the order in which concurrent pings happened to be recorded, so the two sweeps
  // can be compared as sets.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second);
  for (const std::string& s : sent) EXPECT_TRUE(s.ends_with(" disco")) << s;

  // One peer that never answers: 10 s, then 20 s.
  ipnstate::Status one;
  one.Peer.emplace();
  ipnstate::PeerStatus p;
  p.Online = true;
  p.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.3.1")};
  (*one.Peer)[SrKey(1)] = p;
  srv->Api([&](FakeApi& a) {
    a.status = one;
    a.ping_err = Error::New("timeout");
  });
  (void)f.b->Peers();
  // Counting from this sweep as 0 s: the ping at 0 s fails and is due again at 10 s, that one
  // fails and is due at 30 s, so the sweep at 20 s sends nothing. The total goes 17, 18, 18, 19.
  ASSERT_TRUE(sweep());  // fails; next in 10 s
  ASSERT_EQ(pings(), 17u);
  ASSERT_TRUE(sweep());  // fails; next in 20 s
  ASSERT_EQ(pings(), 18u);
  ASSERT_TRUE(sweep());  // not due
  ASSERT_EQ(pings(), 18u);
  ASSERT_TRUE(sweep());  // due
  EXPECT_EQ(pings(), 19u);
}

// The bridge's own keep-alive has no targets here (Peers is never asked), so
// sweeps of a second keep-alive run alone and in step with the test.
TEST(BridgePunch, FourAtOnceAndBackOffCappedAtFiveMinutes) {
  BridgeFixture f;
  auto srv = SrStart(f);
  auto ctx = Background();

  PunchKeepalive eight;
  // Eight relayed peers and the IPv6-only one give nine targets, one more than a sweep takes.
  ipnstate::Status st = SrPeers(8);
  eight.RecordTargets(&st);
  DoneChan gate(0);
  // Pings wait on the gate, so the number in flight settles at the limit and can be read without a
  // race.
  srv->Api([&](FakeApi& a) { a.ping_gate = gate; });
  Task sweep = Go("sr-sweep", [&] { eight.Sweep(ctx, *f.b); });
  auto api = [&](auto get) { return srv->Api([&](FakeApi& a) { return get(a); }); };
  ASSERT_TRUE(WaitUntil([&] { return api([](FakeApi& a) { return a.pings_in_flight; }) == 4; }));
  EXPECT_EQ(api([](FakeApi& a) { return a.pings.size(); }), 4u);
  gate.Close();
  sweep.Join();
  // The four held pings and four more have now gone out; the ninth target is not reached. The
  // recorded maximum shows the second four did not overlap the first beyond the limit.
  EXPECT_EQ(api([](FakeApi& a) { return a.pings.size(); }), 8u);
  EXPECT_EQ(api([](FakeApi& a) { return a.max_pings_in_flight; }), 4);

  // A peer that never answers: pinged again after 10, 20, 40, 80, 160 s,
  // then every 300 s.
  srv->Api([](FakeApi& a) {
    a.pings.clear();
    a.ping_err = Error::New("timeout");
  });
  // This gives two targets, the relayed peer and the IPv6-only one. Both fail alike and stay in
  // step, so the loop asks whether the count grew and not by how much.
  ipnstate::Status one = SrPeers(1);
  PunchKeepalive silent;
  silent.RecordTargets(&one);
  std::vector<int> pinged_at;
  for (int t = 0; t <= 1000; t += 10) {
    const size_t before = api([](FakeApi& a) { return a.pings.size(); });
    silent.Sweep(ctx, *f.b);
    // The time is noted before the clock moves, so each entry is the moment of the sweep that
    // pinged.
    if (api([](FakeApi& a) { return a.pings.size(); }) > before) pinged_at.push_back(t);
    f.clock->Advance(std::chrono::seconds(10));
  }
  // Each failure doubles the pause: 10, 20, 40, 80 and 160 s lead to 310. The next would be 320 s
  // but is cut to 300, giving 610 and 910; 1210 lies past the end of the loop.
  EXPECT_EQ(pinged_at, (std::vector<int>{0, 10, 30, 70, 150, 310, 610, 910}));
}

}  // namespace
}  // namespace halvern::bridge
