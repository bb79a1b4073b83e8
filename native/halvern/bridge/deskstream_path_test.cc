/*
 * Checks the path rules first on made-up statuses, then through a bridge with a fake mesh server.
 * The helpers build peers and a status source; the fixture puts one peer into the fake and reads
 * back its pings and the backend log. Two tests run the call in a second thread, so that the
 * status or the context can change while it is under way. Times are compared on the fixture's
 * clock, not on real time.
 */
#include "halvern/bridge/deskstream_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/clock_driver.h"
#include "types/key/node.h"
#include "types/wire/codec.h"

namespace halvern::bridge {
namespace {
namespace path_test {

using std::chrono::milliseconds;

ipnstate::PeerStatus Peer(std::string_view id, std::string_view dns, std::string_view host, std::string_view ip) {
  ipnstate::PeerStatus p;
  p.ID = corvcfg::StableNodeID(std::string(id));
  p.DNSName = std::string(dns);
  p.HostName = std::string(host);
  // The IPv6 address stands first, so that getting the IPv4 one from deskPeerForConnect shows a
  // choice and not just the front element. All peers share this IPv6 address, so a lookup by it
  // gives the first peer the status lists.
  p.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("fd7a:115c:a1e0::9"), netip::MustParseAddr(ip)};
  p.Online = true;
  return p;
}

ipnstate::Status StatusOf(std::vector<ipnstate::PeerStatus> peers) {
  ipnstate::Status st;
  st.Peer.emplace();
  // Counting up the first byte gives each peer a key of its own; equal keys would overwrite one
  // another in the map.
  uint8_t k = 1;
  for (ipnstate::PeerStatus& p : peers) {
    std::array<uint8_t, 32> raw{};
    raw[0] = k++;
    (*st.Peer)[key::NodePublicFromRaw32(raw)] = std::move(p);
  }
  return st;
}

deskStatusSource Source(ipnstate::Status st) {
  return [st](const Context&) -> Result<ipnstate::Status> { return wire::Clone(st); };
}

TEST(DeskPath, StripPort) {
  // The rows that come back unchanged are an unclosed bracket, a port with a letter in it, a bare
  // IPv6 address, a port without a name and a plain name.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[fd00::5]:47661", "fd00::5"}, {"[fd00::5]", "fd00::5"},   {"[fd00::5", "[fd00::5"},
      {"laptop:47661", "laptop"},     {"laptop:80x", "laptop:80x"}, {"fd00::5", "fd00::5"},
      {":47661", ":47661"},           {"laptop", "laptop"},          {"100.64.0.2:1", "100.64.0.2"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(deskStripPort(in), want) << in;
}

TEST(DeskPath, MatchesPeersAndReadsTheirPath) {
  ipnstate::PeerStatus direct = Peer("nLaptop", "laptop.corv.example.", "Laptop-Host", "100.64.0.2");
  direct.CurAddr = "203.0.113.5:41641";
  // Set beside CurAddr to show that the direct address wins; the next peer has both relay fields
  // to show that PeerRelay goes before Relay.
  direct.Relay = "fra";
  ipnstate::PeerStatus peer_relay = Peer("nDesk", "desk.corv.example.", "desk", "100.64.0.3");
  peer_relay.PeerRelay = "198.51.100.1:3478";
  peer_relay.Relay = "fra";
  ipnstate::PeerStatus home_relay = Peer("nOld", "old.corv.example.", "old", "100.64.0.4");
  home_relay.Relay = "nyc";
  ipnstate::PeerStatus unknown = Peer("nNew", "new.corv.example.", "new", "100.64.0.5");
  const deskStatusSource src = Source(StatusOf({direct, peer_relay, home_relay, unknown}));
  struct Row {
    std::string host, kind, address;
  };
  // The first four rows reach the same peer by DNS name, with and without its final dot, by host
  // name and by ID, with letter case that often differs from the status.
  const std::vector<Row> rows = {
      {"LAPTOP.CORV.EXAMPLE.", "direct", "203.0.113.5:41641"},
      {"laptop.corv.example:47661", "direct", "203.0.113.5:41641"},
      {"laptop-host", "direct", "203.0.113.5:41641"},
      {"nlaptop", "direct", "203.0.113.5:41641"},
      {"100.64.0.3", "relay", "198.51.100.1:3478"},
      {"[fd7a:115c:a1e0::9]:47661", "direct", "203.0.113.5:41641"},
      {"old", "relay", "nyc"},
      {"new", "unknown", ""},
      {"stranger", "", ""},
  };
  for (const Row& r : rows) {
    const deskPathResult got = deskPeerPathFrom(src, r.host);
    // An empty kind in a row stands for no match. "new" is matched but has neither address nor
    // relay, so it is found with kind "unknown".
    EXPECT_EQ(got.found, !r.kind.empty()) << r.host;
    EXPECT_EQ(got.kind, r.kind) << r.host;
    EXPECT_EQ(got.address, r.address) << r.host;
  }
  // A status error has to read as a path not found, not as a failure of the query.
  const deskStatusSource broken = [](const Context&) -> Result<ipnstate::Status> { return Error::New("down"); };
  EXPECT_FALSE(deskPeerPathFrom(broken, "laptop").found);

  const deskConnectPeer c = deskPeerForConnect(Background(), src, "desk");
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.addr.String(), "100.64.0.3") << "the IPv4 address first";
}

TEST(DeskPath, HandshakeFreshness) {
  const Time now = Time::Unix(1700000000, 0);
  ipnstate::PeerStatus p;
  EXPECT_FALSE(deskHandshakeFresh(&p, now)) << "never";
  EXPECT_FALSE(deskHandshakeFresh(nullptr, now));
  p.LastHandshake = now.Add(-119 * kSecond);
  EXPECT_TRUE(deskHandshakeFresh(&p, now));
  p.LastHandshake = now.Add(-120 * kSecond);
  EXPECT_FALSE(deskHandshakeFresh(&p, now));
  p.LastHandshake = now.Add(kSecond);
  EXPECT_FALSE(deskHandshakeFresh(&p, now)) << "from the future";
}

class DeskPathBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { srv = fix.UpAndRunning(); }
  void SetPeer(const ipnstate::PeerStatus& p) {
    // Replaces the whole peer map, so the fake knows just this one peer afterwards.
    srv->Api([&](bridgetest::FakeApi& api) { api.status.Peer = StatusOf({p}).Peer; });
  }
  // The backend log is written behind the caller: wait for the line.
  bool LogHas(const std::string& line) {
    // Gives the line up to 500 × 10 ms, about 5 s of real time, before the check fails.
    for (int i = 0; i < 500; i++) {
      if (fix.BackendLog().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> Pings() {
    return srv->Api([](bridgetest::FakeApi& api) { return api.pings; });
  }
  bridgetest::BridgeFixture fix;
  std::shared_ptr<bridgetest::FakeMeshServer> srv;
};

TEST_F(DeskPathBridgeTest, WantsTCPOnlyWhileThePathStaysRelayed) {
  // Keeps the fixture's clock moving during the test; the 3 s watch and its 250 ms polls sleep on
  // that clock.
  desktest::ClockDriver drive(fix.clock);
  ipnstate::PeerStatus p = Peer("nB", "nodeb.corv.example.", "nodeb", "100.64.0.2");
  p.Relay = "fra";
  SetPeer(p);
  // The peer is relayed at this point, so false can only come from the direct flag.
  EXPECT_FALSE(deskWantVideoTCP(*fix.b, "nodeb", true)) << "a direct connect never";
  const Time start = fix.clock->Now();
  EXPECT_TRUE(deskWantVideoTCP(*fix.b, "nodeb", false));
  EXPECT_GE(fix.clock->Now().Sub(start), 3 * kSecond);
  EXPECT_TRUE(LogHas("deskstream: path to nodeb is relayed after 3s — requesting tcp video"));

  std::atomic<bool> done{false};
  // Starts as true, so the false expected below must have been written by the thread.
  bool want = true;
  Time returned;
  const Time start2 = fix.clock->Now();
  std::thread t([&] {
    want = deskWantVideoTCP(*fix.b, "nodeb", false);
    // Read inside the thread, right after the call, because the clock may run on before join
    // returns.
    returned = fix.clock->Now();
    done = true;
  });
  while (fix.clock->Now().Sub(start2) < kSecond) std::this_thread::sleep_for(milliseconds(5));
  // Relay stays set; the new CurAddr alone turns the reading to direct. It comes about 1 s into
  // the watch and the next poll is due within 250 ms, hence the bound of 2 s.
  p.CurAddr = "203.0.113.5:41641";
  SetPeer(p);
  t.join();
  EXPECT_FALSE(want);
  EXPECT_LT(returned.Sub(start2), 2 * kSecond) << "returns at the first direct reading";
}

TEST_F(DeskPathBridgeTest, RecoveryProbesOnlyOnlinePeersWithAStaleHandshake) {
  ipnstate::PeerStatus p = Peer("nB", "nodeb.corv.example.", "nodeb", "100.64.0.2");
  // The peer has no handshake either, which counts as stale, so being offline is the one thing
  // that stops the probe.
  p.Online = false;
  SetPeer(p);
  bool tried = false;
  deskRecovery r = recoverDeskPathOnce(*fix.b, Background(), "nodeb", false, &tried);
  EXPECT_FALSE(r.redial);
  EXPECT_TRUE(Pings().empty()) << "offline: not probed";
  // The call before set tried although it sent no ping, so this one returns before it looks at the
  // peer.
  r = recoverDeskPathOnce(*fix.b, Background(), "nodeb", false, &tried);
  EXPECT_FALSE(r.redial) << "once per connect";

  p.Online = true;
  p.LastHandshake = fix.clock->Now().Add(-119 * kSecond);
  SetPeer(p);
  // Clearing the flag stands for a new connect; otherwise the false below would come from tried
  // and not from the fresh handshake.
  tried = false;
  EXPECT_FALSE(recoverDeskPathOnce(*fix.b, Background(), "nodeb", false, &tried).redial);
  EXPECT_TRUE(Pings().empty()) << "fresh at 119 s";
  tried = false;
  EXPECT_FALSE(recoverDeskPathOnce(*fix.b, Background(), "nodeb", true, &tried).redial) << "direct connect";

  // Exactly 120 s is already stale, and the log prints it as 2m0s. The first ping succeeds, so the
  // recovery ends without a wait on the clock.
  p.LastHandshake = fix.clock->Now().Add(-120 * kSecond);
  SetPeer(p);
  tried = false;
  r = recoverDeskPathOnce(*fix.b, Background(), "nodeb", false, &tried);
  EXPECT_TRUE(r.redial);
  EXPECT_FALSE(r.err);
  // One entry shows that probing stopped after the first success, and that it used the IPv4
  // address though the IPv6 one is listed first.
  EXPECT_EQ(Pings(), std::vector<std::string>{"100.64.0.2 disco"});
  EXPECT_TRUE(LogHas("deskstream: handshake with nodeb is stale (age 2m0s); probing path"));
  EXPECT_TRUE(LogHas("deskstream: path to nodeb recovered in 0s after 1 ping(s)"));
}

TEST_F(DeskPathBridgeTest, CancelledRecoveryEndsTheConnect) {
  ipnstate::PeerStatus p = Peer("nB", "nodeb.corv.example.", "nodeb", "100.64.0.2");
  SetPeer(p);
  // With each ping failing and no handshake on record, the recovery goes on trying until the
  // context ends it.
  srv->Api([](bridgetest::FakeApi& api) { api.ping_err = Error::New("no reply"); });
  auto [ctx, cancel] = WithCancel(Background());
  deskRecovery r;
  std::thread t([&, c = ctx] {
    bool tried = false;
    r = recoverDeskPathOnce(*fix.b, c, "nodeb", false, &tried);
  });
  while (Pings().empty()) std::this_thread::sleep_for(milliseconds(5));
  // Cancelled only once a ping is on record, so probing has surely begun and redial comes back
  // true beside the error. The cancel may land before the context check or in the wait after it;
  // both give the same result.
  cancel();
  t.join();
  EXPECT_TRUE(r.redial);
  EXPECT_EQ(r.err.Message(), "connect canceled");
  EXPECT_TRUE(LogHas("deskstream: handshake with nodeb is stale (age never); probing path"));
}

}  // namespace path_test
}  // namespace
}  // namespace halvern::bridge
