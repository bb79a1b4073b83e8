// Endpoint probing on the fake clock: a socket with one disco peer whose
// two candidate addresses are loopback sockets of the test, so every ping
// really leaves and the peer's answers are scripted.
#include <gtest/gtest.h>

#include <algorithm>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "net/netns/netns.h"
#include "qvtime/fake_clock.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using testing::DiscoPeer;
using testing::Eventually;
using testing::LogSink;
using testing::PeerNode;
using Purpose = DiscoPingPurpose;

class EndpointDiscoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }

  void SetUp() override {
    Options o;
    o.EventBus = eventbus::Bus::New();
    o.Logf = log_.Logf();
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = clock_;
    o.ControlKnobs = knobs_;
    conn_ = *Conn::New(o);
    conn_->SetDebugLoggingEnabled(true);
    conn_->SetPrivateKey(key::NewNode());
    std::vector<corvcfg::NodeView> peers = {
        PeerNode(1, peer_.node.Public(), peer_.disco.Public(), {peer_.Addr(), other_.Addr()})};
    conn_->SetNetworkMap({}, peers);
    ep_ = conn_->EndpointForNodeKey(peer_.node.Public());
  }
  void TearDown() override { conn_->Close(); }

  // One tunnel packet to the peer, as the device sends it.
  void SendData() {
    std::vector<uint8_t> b(8 + 32);  // headroom for a Geneve header
    std::span<const uint8_t> bufs[] = {b};
    (void)conn_->Send(bufs, *ep_, 8);
  }
  // The outstanding pings with this purpose, by destination.
  std::vector<std::pair<netip::AddrPort, int>> Pings(Purpose p) const {
    std::vector<std::pair<netip::AddrPort, int>> out;
    for (const auto& s : ep_->SentPingsForTesting()) {
      if (s.purpose == p) out.emplace_back(s.to.ap, s.size);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::pair<netip::AddrPort, int>> Both(int size = 0) const {
    std::vector<std::pair<netip::AddrPort, int>> out = {{peer_.Addr(), size}, {other_.Addr(), size}};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The peer reads our next ping and answers it from its address.
  void AnswerNextPing() {
    auto got = peer_.Recv(conn_->DiscoPublicKey());
    ASSERT_TRUE(got && std::holds_alternative<disco::Ping>(*got));
    disco::Pong pong{std::get<disco::Ping>(*got).TxID, netip::MustParseAddrPort("192.0.2.1:1")};
    conn_->HandleDiscoMessage(peer_.Seal(conn_->DiscoPublicKey(), pong), EpAddr{peer_.Addr(), {}}, false, {},
                              kRxPathUDP);
  }
  mono::Time Now() const { return conn_->MonoNow(); }

  LogSink log_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<controlknobs::Knobs> knobs_ = std::make_shared<controlknobs::Knobs>();
  DiscoPeer peer_, other_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Endpoint> ep_;
};

// Without a path a send pings every candidate; pings to one address are at
// least 5 s apart, time out after 5 s, and the heartbeat 3 s after the send
// pings again what is due.
TEST_F(EndpointDiscoTest, SendWithoutPathPingsCandidatesOnTheirInterval) {
  SendData();
  EXPECT_EQ(Pings(Purpose::kDiscovery), Both());
  EXPECT_EQ(conn_->metrics().outbound_packets_dropped_errors.load(), 1) << "no path yet";
  clock_->Advance(3 * kSecond);  // heartbeat: candidates pinged 3 s ago are not due
  EXPECT_EQ(ep_->SentPingsForTesting().size(), 2u);
  clock_->Advance(2 * kSecond);  // the pings time out
  EXPECT_TRUE(ep_->SentPingsForTesting().empty());
  clock_->Advance(kSecond);  // the next heartbeat pings them again
  EXPECT_EQ(Pings(Purpose::kDiscovery), Both());
  EXPECT_TRUE(log_.Has("starting discovery for"));
}

// A peer whose endpoints we do not know yet still learns ours: a send
// without a path asks it over the relay to call us, once per ping interval.
TEST_F(EndpointDiscoTest, PeerWithoutCandidatesIsAskedToCallAtThePingPace) {
  DiscoPeer far;
  std::vector<corvcfg::NodeView> peers = {
      PeerNode(1, peer_.node.Public(), peer_.disco.Public(), {peer_.Addr(), other_.Addr()}),
      PeerNode(2, far.node.Public(), far.disco.Public())};
  conn_->SetNetworkMap({}, peers);
  ep_ = conn_->EndpointForNodeKey(far.node.Public());
  ep_->SetZUZUHome(corvcfg::ZUZURegionID(1));
  constexpr std::string_view kCall = "want call-me-maybe";
  SendData();
  ASSERT_TRUE(log_.Eventually(kCall));
  SendData();
  clock_->Advance(3 * kSecond);  // the heartbeat finds nothing due
  clock_->Advance(2 * kSecond);
  SendData();
  EXPECT_TRUE(Eventually([&] { return log_.Count(kCall) >= 2; }));
  conn_->Close();  // waits for every queued call
  EXPECT_EQ(log_.Count(kCall), 2);
}

// A pong makes its path the best, trusted for exactly 6.5 s; a trusted send
// starts no pings and leaves the relay out, the heartbeat pings the best
// path alone every 3 s, and once trust has lapsed a send takes the relay
// too and starts discovery again, and a time-out on the untrusted best path
// clears it.
TEST_F(EndpointDiscoTest, PongTrustsTheBestPathFor6500ms) {
  const auto home = netip::MustParseAddrPort("127.3.3.40:1");
  ep_->SetZUZUHome(corvcfg::ZUZURegionID(1));
  SendData();
  AnswerNextPing();
  const mono::Time confirmed = Now();
  EXPECT_EQ(ep_->BestAddr().addr, (EpAddr{peer_.Addr(), {}}));
  EXPECT_TRUE(ep_->BestAddrTrusted(confirmed.Add(kTrustUDPAddrDuration)));
  EXPECT_FALSE(ep_->BestAddrTrusted(confirmed.Add(kTrustUDPAddrDuration + Duration(1))));
  auto changes = ep_->Changes();
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                          [](const EndpointChange& c) { return c.What == "handlePongConnLocked-bestAddr-update"; }));

  clock_->Advance(3 * kSecond);  // heartbeat: the best path alone
  EXPECT_EQ(Pings(Purpose::kHeartbeat), (std::vector<std::pair<netip::AddrPort, int>>{{peer_.Addr(), 0}}));
  EXPECT_EQ(Pings(Purpose::kDiscovery), (std::vector<std::pair<netip::AddrPort, int>>{{other_.Addr(), 0}}));

  clock_->Advance(2 * kSecond);  // t=5: the other candidate's ping timed out
  SendData();
  EXPECT_TRUE(Pings(Purpose::kDiscovery).empty()) << "trusted: no discovery";
  EXPECT_EQ(conn_->metrics().outbound_packets.ipv4.load(), 1);
  EXPECT_FALSE(ep_->AddrForSend(Now()).zuzu.IsValid());

  clock_->Advance(2 * kSecond);  // t=7: trust lapsed at 6.5
  SendData();
  // The best path had its heartbeat at t=6: only the other one is due.
  EXPECT_EQ(Pings(Purpose::kDiscovery), (std::vector<std::pair<netip::AddrPort, int>>{{other_.Addr(), 0}}));
  EXPECT_EQ(ep_->BestAddr().addr, (EpAddr{peer_.Addr(), {}})) << "untrusted, still used";
  EXPECT_EQ(ep_->AddrForSend(Now()).zuzu, home) << "and the relay with it";

  clock_->Advance(kSecond);  // t=8: the heartbeat ping of t=3 times out
  EXPECT_FALSE(ep_->BestAddr().addr.IsValid());
  EXPECT_TRUE(log_.Has("timeout waiting for pong"));
}

// A time-out on a best path that is still trusted leaves it alone.
TEST_F(EndpointDiscoTest, TimeoutOnTrustedBestPathKeepsIt) {
  const EpAddr best{peer_.Addr(), {}};
  ep_->SetBestAddr(AddrQuality{best, kMillisecond, 0}, Now().Add(kHour));
  SendData();
  clock_->Advance(3 * kSecond);  // heartbeat ping to the best path
  ASSERT_EQ(Pings(Purpose::kHeartbeat).size(), 1u);
  clock_->Advance(5 * kSecond);
  EXPECT_EQ(ep_->BestAddr().addr, best);
}

// Heartbeats ping all candidates only when the trusted best path is slow
// and the last full round is 60 s old; they end 45 s after the last send.
TEST_F(EndpointDiscoTest, HeartbeatPingsAllOnlyForASlowBestPath) {
  struct Case {
    Duration latency;
    bool full_round;
  };
  for (const Case& tc : {Case{3 * kMillisecond, false}, Case{20 * kMillisecond, true}}) {
    SCOPED_TRACE(FormatDuration(tc.latency));
    SetUp();
    ep_->SetBestAddr(AddrQuality{EpAddr{peer_.Addr(), {}}, tc.latency, 0}, Now().Add(kHour));
    SendData();
    clock_->Advance(3 * kSecond);  // the first heartbeat does a full round: none yet
    for (int t = 3; t < 63; t += 3) {
      if (t % 30 == 0) SendData();  // keep the session active
      clock_->Advance(3 * kSecond);
    }
    EXPECT_EQ(!Pings(Purpose::kDiscovery).empty(), tc.full_round);
    for (const auto& [to, size] : Pings(Purpose::kHeartbeat)) EXPECT_EQ(to, peer_.Addr());

    clock_->Advance(50 * kSecond);
    EXPECT_TRUE(log_.Has("ending heartbeats for idle session"));
    EXPECT_TRUE(ep_->SentPingsForTesting().empty()) << "no heartbeat since, no ping left";
    conn_->Close();
  }
}

// With path-MTU probing on, a discovery ping goes out in six sizes.
TEST_F(EndpointDiscoTest, MTUProbingSendsSixPingsPerPath) {
  knobs_->PeerMTUEnable = true;
  conn_->UpdatePMTUD();
  SendData();
  std::vector<std::pair<netip::AddrPort, int>> want;
  for (int size : {1252, 1332, 1372, 1472, 7972, 8972}) {
    want.emplace_back(peer_.Addr(), size);
    want.emplace_back(other_.Addr(), size);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Pings(Purpose::kDiscovery), want);
  EXPECT_TRUE(Eventually([&] { return conn_->disco_metrics().sent_peer_mtu_probes.load() == 12; }));
}

// A call-me-maybe replaces the addresses of the one before, pings new
// addresses at once and known ones at the ping pace, and sends none back.
TEST_F(EndpointDiscoTest, CallMeMaybeReplacesItsCandidates) {
  DiscoPeer b, c;
  ep_->SetZUZUHome(corvcfg::ZUZURegionID(1));
  const mono::Time t0 = Now();
  ep_->HandleCallMeMaybe(disco::CallMeMaybe{{peer_.Addr(), c.Addr()}});
  auto has = [&](const netip::AddrPort& ap) {
    auto all = ep_->Candidates();
    return std::find(all.begin(), all.end(), ap) != all.end();
  };
  EXPECT_TRUE(has(c.Addr()));
  EXPECT_EQ(ep_->LastPingForTesting(peer_.Addr()), t0);
  clock_->Advance(kSecond);
  ep_->HandleCallMeMaybe(disco::CallMeMaybe{{peer_.Addr(), b.Addr()}});
  EXPECT_FALSE(has(c.Addr()));
  EXPECT_TRUE(has(b.Addr()));
  EXPECT_EQ(ep_->LastPingForTesting(b.Addr()), Now()) << "a new address, pinged at once";
  EXPECT_EQ(ep_->LastPingForTesting(peer_.Addr()), t0) << "pinged 1 s ago: not again yet";
  EXPECT_EQ(ep_->LastPingForTesting(other_.Addr()), t0);
  auto changes = ep_->Changes();
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                          [](const EndpointChange& ch) { return ch.What == "deleteEndpointLocked-handleCallMeMaybe"; }));
  EXPECT_FALSE(log_.Has("want call-me-maybe"));
  EXPECT_EQ(conn_->disco_metrics().send_zuzu.load(), 0);
}

// Our call-me-maybes to a peer whose candidates are known: own endpoints
// are fresh, and the peer's home region 1 is a local relay server or, with
// `relayed` false, a region without a connection, where every send fails.
class CallMeMaybeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }
  void Start(bool relayed) {
    std::shared_ptr<const corvcfg::ZUZUMap> map = std::make_shared<corvcfg::ZUZUMap>();
    if (relayed) {
      auto r = devzuzu::TestRelay::Start("127.0.0.1");
      ASSERT_TRUE(r.ok()) << r.error().Message();
      relay_ = std::move(*r);
      map = devzuzu::TestMap({devzuzu::TestRegion(*relay_)});
    }
    Options o;
    o.EventBus = eventbus::Bus::New();
    o.Logf = log_.Logf();
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = clock_;
    o.NATProber = [](const Context&, const netcheck::MapPtr&,
                     const netcheck::GetReportOpts&) -> Result<netcheck::ReportPtr> {
      auto r = std::make_shared<netcheck::Report>();
      r->IPv4 = r->IPv4CanSend = r->UDP = true;
      r->GlobalV4 = netip::MustParseAddrPort("203.0.113.1:41641");
      r->GlobalV4Counters[r->GlobalV4] = 2;
      return netcheck::ReportPtr(r);
    };
    conn_ = *Conn::New(o);
    conn_->SetDebugLoggingEnabled(true);
    conn_->SetZUZUMap(map, false);
    conn_->SetPrivateKey(key::NewNode());  // runs discovery: own endpoints
    ASSERT_TRUE(Eventually([&] { return !conn_->LastEndpointsTime().IsZero(); }));
    std::vector<corvcfg::NodeView> peers = {
        PeerNode(1, peer_.node.Public(), peer_.disco.Public(), {peer_.Addr(), other_.Addr()})};
    conn_->SetNetworkMap({}, peers);
    // The first peers ask for a discovery run: done before the test starts.
    ASSERT_TRUE(log_.Eventually("starting endpoint update (non-zero-peers)"));
    ASSERT_TRUE(Eventually([&] { return !conn_->EndpointUpdateActiveForTesting(); }));
    ep_ = conn_->EndpointForNodeKey(peer_.node.Public());
    ep_->SetZUZUHome(corvcfg::ZUZURegionID(1));
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }
  void SendData() {
    std::vector<uint8_t> b(8 + 32);
    std::span<const uint8_t> bufs[] = {b};
    (void)conn_->Send(bufs, *ep_, 8);
  }
  // Call-me-maybes tried and sent: the only disco messages to a relay here.
  int64_t Tried() const { return conn_->disco_metrics().send_zuzu.load(); }
  int64_t Sent() const { return conn_->disco_metrics().sent_callmemaybe.load(); }

  LogSink log_;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::unique_ptr<devzuzu::TestRelay> relay_;
  DiscoPeer peer_, other_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Endpoint> ep_;
};

// A call-me-maybe that could not be sent is asked again a second later,
// though no candidate is due for a ping before 5 s.
TEST_F(CallMeMaybeTest, FailedSendIsRetried) {
  Start(false);
  SendData();
  ASSERT_TRUE(log_.Eventually("failed to send call-me-maybe"));
  ASSERT_EQ(Tried(), 1);
  clock_->Advance(kSecond);
  // The failure is noted by the sending task: a round after it asks again.
  EXPECT_TRUE(Eventually([&] {
    SendData();
    return Tried() >= 2;
  }));
  EXPECT_EQ(ep_->LastPingForTesting(peer_.Addr()).Add(kSecond), conn_->MonoNow()) << "no ping was due";
  EXPECT_EQ(Sent(), 0);
}

// The peer's call-me-maybes every 2.5 s neither re-ping our candidates
// ahead of the ping pace nor keep ours from going out every 5 s.
TEST_F(CallMeMaybeTest, PeersCallMeMaybesDoNotSilenceOurs) {
  Start(true);
  const mono::Time t0 = conn_->MonoNow();
  SendData();
  ASSERT_TRUE(Eventually([&] { return Sent() == 1; }));
  for (int i = 1; i <= 8; i++) {
    clock_->Advance(2500 * kMillisecond);
    ep_->HandleCallMeMaybe(disco::CallMeMaybe{{peer_.Addr(), other_.Addr()}});
    if (i == 1) {
      EXPECT_EQ(ep_->LastPingForTesting(peer_.Addr()), t0);
    }
    SendData();
  }
  // Sent at 0, 5, 10, 15 and 20 s.
  EXPECT_TRUE(Eventually([&] { return Sent() == 5; })) << Sent();
  conn_->Close();
  EXPECT_EQ(Sent(), 5);
}

// Candidates learned from pings stay 45 s after the last ping; the 101st
// prunes the silent ones.
TEST_F(EndpointDiscoTest, CandidatesFromPingsArePrunedPastOneHundred) {
  disco::TxID tx{};
  for (uint16_t port = 1000; port < 1098; port++) {
    tx[0] = uint8_t(port);
    EXPECT_FALSE(ep_->AddCandidateEndpoint(netip::AddrPort(netip::MustParseAddr("127.0.0.2"), port), tx));
  }
  EXPECT_TRUE(ep_->AddCandidateEndpoint(netip::AddrPort(netip::MustParseAddr("127.0.0.2"), 1097), tx))
      << "same address, same transaction";
  EXPECT_EQ(ep_->Candidates().size(), 100u);
  clock_->Advance(46 * kSecond);
  EXPECT_FALSE(ep_->AddCandidateEndpoint(netip::MustParseAddrPort("127.0.0.2:2000"), tx));
  EXPECT_EQ(ep_->Candidates().size(), 3u) << "the map's two and the newest";
  EXPECT_TRUE(log_.Has("addCandidateEndpoint pruned"));
}

// Silent disco: no heartbeats, and traffic from the best path keeps it
// trusted without pings.
TEST_F(EndpointDiscoTest, SilentDiscoTrustsTrafficFromTheBestPath) {
  conn_->SetSilentDisco(true);
  const EpAddr best{peer_.Addr(), {}};
  ep_->SetBestAddr(AddrQuality{best, kMillisecond, 0}, Now().Add(kSecond));
  SendData();
  clock_->Advance(10 * kSecond);
  EXPECT_TRUE(Pings(Purpose::kHeartbeat).empty()) << "no heartbeats";
  EXPECT_FALSE(ep_->BestAddrTrusted(Now()));
  ep_->NoteRecvActivity(best, Now());
  EXPECT_TRUE(ep_->BestAddrTrusted(Now().Add(kTrustUDPAddrDuration)));
  ep_->NoteRecvActivity(EpAddr{other_.Addr(), {}}, Now().Add(kTrustUDPAddrDuration));
  EXPECT_FALSE(ep_->BestAddrTrusted(Now().Add(kTrustUDPAddrDuration + kSecond))) << "only the best path counts";
}

// A WireGuard-only peer has no disco: its candidates get ICMP echo rounds,
// at most one per 10 s however often a send asks for one.
TEST_F(EndpointDiscoTest, WireGuardOnlyICMPRoundsAreTenSecondsApart) {
  corvcfg::Node n;
  n.ID = 2;
  n.Key = key::NewNode().Public();
  n.IsWireGuardOnly = true;
  n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix("100.64.0.2/32")};
  const auto c1 = netip::MustParseAddrPort("127.0.0.1:51820"), c2 = netip::MustParseAddrPort("127.0.0.2:51820");
  n.Endpoints = wire::List<netip::AddrPort>{c1, c2};
  std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(n)};
  conn_->SetNetworkMap({}, peers);
  ep_ = conn_->EndpointForNodeKey(n.Key);
  auto pinged_at = [&](mono::Time t) { return ep_->LastPingForTesting(c1) == t && ep_->LastPingForTesting(c2) == t; };
  const mono::Time t0 = Now();
  SendData();
  EXPECT_TRUE(pinged_at(t0));
  clock_->Advance(6 * kSecond);  // due for pings, but the round was 6 s ago
  SendData();
  EXPECT_TRUE(pinged_at(t0));
  clock_->Advance(5 * kSecond);
  SendData();
  EXPECT_TRUE(pinged_at(Now()));
  EXPECT_TRUE(ep_->SentPingsForTesting().empty()) << "no disco pings";
}

// User pings that fail at once.
TEST_F(EndpointDiscoTest, UserPingErrors) {
  auto err_of = [&](const key::NodePublic& peer, int size) {
    std::string err = "no callback";
    conn_->Ping(peer, size, [&](const ipnstate::PingResult& r) { err = r.Err; });
    return err;
  };
  EXPECT_EQ(err_of(peer_.node.Public(), 70000), "ping size too big");
  EXPECT_EQ(err_of(key::NewNode().Public(), 0), "unknown peer");
  conn_->SetPrivateKey(key::NodePrivate());
  EXPECT_EQ(err_of(peer_.node.Public(), 0), "local corvaned stopped");
}

}  // namespace
}  // namespace halvern::magicsock
