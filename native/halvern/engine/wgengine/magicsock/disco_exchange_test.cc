#include "wgengine/magicsock/disco_exchange.h"

#include <gtest/gtest.h>

#include "net/netns/netns.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest/memory.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;
using testing::DiscoPeer;
using testing::Eventually;
using testing::LogSink;
using testing::PeerNode;
using testing::PingResultOf;

const EpAddr kViaRelay{MustParseAddrPort("127.3.3.40:1"), {}};

class DiscoExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }

  std::shared_ptr<Conn> NewConn(std::shared_ptr<qvtime::Clock> clock = nullptr) {
    Options o;
    o.EventBus = eventbus::Bus::New();
    o.Logf = log_.Logf();
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = std::move(clock);
    auto c = Conn::New(o);
    EXPECT_TRUE(c.ok());
    (*c)->SetDebugLoggingEnabled(true);
    (*c)->SetPrivateKey(key::NewNode());
    return *c;
  }
  netip::AddrPort ConnAddr(const Conn& c) const { return netip::AddrPort(MustParseAddr("127.0.0.1"), c.LocalPort()); }

  LogSink log_;
};

// Two sockets on loopback, each under our WireGuard device, know each
// other's disco key and address but no path: disco pings and pongs find the
// direct path, the tunnel carries traffic, and a user ping reports its
// latency over that path.
TEST_F(DiscoExchangeTest, TwoSocketsFindTheDirectPathThemselves) {
  struct Side {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<wireguard::MemTun> tun = std::make_shared<wireguard::MemTun>();
    std::shared_ptr<wireguard::Device> dev;
    key::NodePrivate priv = key::NewNode();
  } a, b;
  for (Side* s : {&a, &b}) {
    s->conn = NewConn();
    s->conn->SetPrivateKey(s->priv);
    s->dev = wireguard::Device::New(s->tun, s->conn->Bind(), {}, {});
    ASSERT_FALSE(s->dev->SetPrivateKey(s->priv.Raw32()));
    ASSERT_FALSE(s->dev->Up());
  }
  auto link = [&](Side& s, Side& peer, std::string_view peer_ip) {
    std::vector<corvcfg::NodeView> peers = {
        PeerNode(7, peer.priv.Public(), peer.conn->DiscoPublicKey(), {ConnAddr(*peer.conn)})};
    s.conn->SetNetworkMap({}, peers);
    auto p = s.dev->NewPeer(peer.priv.Public().Raw32());
    ASSERT_TRUE(p.ok());
    (*p)->SetAllowedIPs({MustParsePrefix(std::string(peer_ip) + "/32")});
    (*p)->SetEndpoint(*s.conn->ParseEndpoint(peer.priv.Public().UntypedHexString()));
  };
  link(a, b, "10.0.0.2");
  link(b, a, "10.0.0.1");
  ASSERT_FALSE(a.conn->EndpointForNodeKey(b.priv.Public())->BestAddr().addr.IsValid());

  // A user ping each way: pings to the candidates, pongs back, and the
  // first pong both reports the latency and makes the path the best.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto r = PingResultOf(*from->conn, to->priv.Public(), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Err, "");
    EXPECT_GT(r->LatencySeconds, 0);
    EXPECT_EQ(r->Endpoint, ConnAddr(*to->conn).String());
    EXPECT_EQ(r->NodeIP, "100.64.0.7");
    auto ep = from->conn->EndpointForNodeKey(to->priv.Public());
    EXPECT_EQ(ep->BestAddr().addr, (EpAddr{ConnAddr(*to->conn), {}}));
    EXPECT_TRUE(ep->BestAddrTrusted(from->conn->MonoNow()));
  }
  EXPECT_GT(a.conn->disco_metrics().sent_ping.load(), 0);
  EXPECT_GT(a.conn->disco_metrics().recv_pong.load(), 0);
  EXPECT_GT(b.conn->disco_metrics().sent_pong.load(), 0);
  EXPECT_TRUE(log_.Has("now using 127.0.0.1:"));

  for (int i = 0; i < 3; i++) {
    auto ab = wireguard::Ipv4Packet("10.0.0.1", "10.0.0.2", "a to b " + std::to_string(i));
    a.tun->Inject(ab);
    EXPECT_EQ(wireguard::NextDelivered(b.tun->Delivered()), ab);
    auto ba = wireguard::Ipv4Packet("10.0.0.2", "10.0.0.1", "b to a " + std::to_string(i));
    b.tun->Inject(ba);
    EXPECT_EQ(wireguard::NextDelivered(a.tun->Delivered()), ba);
  }

  for (Side* s : {&a, &b}) {
    s->dev->Close();
    s->conn->Close();
  }
}

// A scripted peer pings over UDP: each new transaction ID gets a pong naming
// where the ping came from, and makes the source a candidate; a repeat of
// the last ID from the same address gets none.
TEST_F(DiscoExchangeTest, PingsGetOnePongPerTransaction) {
  auto c = NewConn();
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  const EpAddr src{peer.Addr(), {}};
  auto ping = [&](uint8_t id) {
    disco::Ping p;
    p.TxID[0] = id;
    p.NodeKey = peer.node.Public();
    auto pkt = peer.Seal(c->DiscoPublicKey(), p);
    c->HandleDiscoMessage(pkt, src, false, {}, kRxPathUDP);
  };
  ping(1);
  auto pong = peer.Recv(c->DiscoPublicKey());
  ASSERT_TRUE(pong && std::holds_alternative<disco::Pong>(*pong));
  EXPECT_EQ(std::get<disco::Pong>(*pong).TxID[0], 1);
  EXPECT_EQ(std::get<disco::Pong>(*pong).Src, peer.Addr());
  auto cands = c->EndpointForNodeKey(peer.node.Public())->Candidates();
  EXPECT_EQ(cands, std::vector<netip::AddrPort>{peer.Addr()});

  ping(1);  // repeated: no answer
  ping(2);
  pong = peer.Recv(c->DiscoPublicKey());
  ASSERT_TRUE(pong && std::holds_alternative<disco::Pong>(*pong));
  EXPECT_EQ(std::get<disco::Pong>(*pong).TxID[0], 2) << "the repeated ping must not have been answered";
  EXPECT_EQ(c->disco_metrics().recv_ping.load(), 3);
  EXPECT_EQ(c->disco_metrics().sent_pong.load(), 2) << "answered before the handler returned";
  c->Close();
}

// What is dropped, with its counter and log line.
TEST_F(DiscoExchangeTest, UnacceptableMessagesAreDroppedAndCounted) {
  auto c = NewConn();
  DiscoPeer p1, p2, stranger;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, p1.node.Public(), p1.disco.Public()),
                                          PeerNode(2, p2.node.Public(), p2.disco.Public())};
  c->SetNetworkMap({}, peers);
  const DiscoMetrics& m = c->disco_metrics();
  const EpAddr udp{p1.Addr(), {}};
  disco::CallMeMaybe cmm{{MustParseAddrPort("127.0.0.1:9")}};

  c->HandleDiscoMessage(stranger.Seal(c->DiscoPublicKey(), disco::Ping{}), udp, false, {}, kRxPathUDP);
  EXPECT_EQ(m.recv_bad_peer.load(), 1);
  EXPECT_EQ(m.recv_ping.load(), 0);

  // Sealed for another socket: it does not open.
  c->HandleDiscoMessage(p1.Seal(key::NewDisco().Public(), disco::Ping{}), udp, false, {}, kRxPathUDP);
  EXPECT_EQ(m.recv_bad_key.load(), 1);

  // Opens, does not parse: counted, not logged.
  std::vector<uint8_t> junk = {0xEE, 0};
  auto sealed = disco::SealPacket(p1.disco.Public(), p1.disco.Shared(c->DiscoPublicKey()), junk);
  c->HandleDiscoMessage(sealed, udp, false, {}, kRxPathUDP);
  EXPECT_EQ(m.recv_bad_parse.load(), 1);
  EXPECT_FALSE(log_.Has("unknown message type"));

  c->HandleDiscoMessage(p1.Seal(c->DiscoPublicKey(), cmm), udp, false, {}, kRxPathUDP);
  EXPECT_EQ(m.recv_callmemaybe.load(), 1);
  EXPECT_TRUE(log_.Has("[unexpected] CallMeMaybe packets should only come via ZUZU"));

  // Over the relay from p2's node key, but sealed with p1's disco key.
  c->HandleDiscoMessage(p1.Seal(c->DiscoPublicKey(), cmm), kViaRelay, false, p2.node.Public(), kRxPathZuzu);
  EXPECT_EQ(m.recv_callmemaybe_bad_disco.load(), 1);
  c->HandleDiscoMessage(p1.Seal(c->DiscoPublicKey(), cmm), kViaRelay, false, stranger.node.Public(), kRxPathZuzu);
  EXPECT_EQ(m.recv_callmemaybe_bad_node.load(), 1);

  c->HandleDiscoMessage(p1.Seal(c->DiscoPublicKey(), disco::Ping{}), kViaRelay, false, stranger.node.Public(),
                        kRxPathZuzu);
  EXPECT_TRUE(log_.Has("[unexpected] got disco ping from 127.3.3.40:1/"));

  // Nothing learned from any of them.
  EXPECT_TRUE(c->EndpointForNodeKey(p1.node.Public())->Candidates().empty());
  EXPECT_EQ(m.sent_pong.load() + m.send_udp.load(), 0);
  c->Close();
  EXPECT_EQ(m.recv_ping.load(), 1) << "only the ping over the relay was read";
}

// A call-me-maybe over the relay makes the listed addresses candidates
// (never an IPv6 link-local one) and pings them.
TEST_F(DiscoExchangeTest, CallMeMaybeOverRelayAddsCandidatesAndPings) {
  auto c = NewConn();
  const key::NodePrivate me = key::NewNode();
  c->SetPrivateKey(me);
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  disco::CallMeMaybe cmm{{peer.Addr(), MustParseAddrPort("[fe80::1]:41641")}};
  c->HandleDiscoMessage(peer.Seal(c->DiscoPublicKey(), cmm), kViaRelay, false, peer.node.Public(), kRxPathZuzu);
  auto got = peer.Recv(c->DiscoPublicKey());
  ASSERT_TRUE(got && std::holds_alternative<disco::Ping>(*got));
  EXPECT_EQ(std::get<disco::Ping>(*got).NodeKey, me.Public());
  EXPECT_EQ(c->EndpointForNodeKey(peer.node.Public())->Candidates(), std::vector<netip::AddrPort>{peer.Addr()});
  EXPECT_TRUE(log_.Has("magicsock: new contact: peer="));
  c->Close();
}

// A socket whose own work has settled: its key's discovery run is over (the
// NAT probe fails at once) and time stands still, so whatever task starts
// now was started by the message under test.
class QuietDiscoTest : public DiscoExchangeTest {
 protected:
  void SetUp() override {
    Options o;
    o.EventBus = eventbus::Bus::New();
    o.Logf = log_.Logf();
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = clock_;
    o.NATProber = [](const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)
        -> Result<netcheck::ReportPtr> { return Error::New("no probing in this test"); };
    conn_ = *Conn::New(o);
    conn_->SetDebugLoggingEnabled(true);
    corvcfg::Node n;
    n.ID = 1;
    n.Key = peer_.node.Public();
    n.DiscoKey = peer_.disco.Public();
    n.Cap = 130;  // relay capable
    n.Addresses = wire::List<netip::Prefix>{MustParsePrefix("100.64.0.1/32")};
    std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(std::move(n))};
    conn_->SetNetworkMap({}, peers);  // before the key: no run for the first peers
    conn_->SetPrivateKey(key::NewNode());
    ASSERT_TRUE(log_.Eventually("starting endpoint update (set-private-key)"));
    ASSERT_TRUE(Eventually([&] { return !conn_->EndpointUpdateActiveForTesting(); }));
    ep_ = conn_->EndpointForNodeKey(peer_.node.Public());
  }
  void TearDown() override { conn_->Close(); }

  void FromPeerViaRelay(const disco::Message& m) {
    conn_->HandleDiscoMessage(peer_.Seal(conn_->DiscoPublicKey(), m), kViaRelay, false, peer_.node.Public(),
                              kRxPathZuzu);
  }
  // n loopback addresses where nothing listens.
  static std::vector<netip::AddrPort> Nowhere(int n, int first = 0) {
    std::vector<netip::AddrPort> out;
    for (int i = first; i < first + n; i++) {
      out.push_back(MustParseAddrPort(Sprintf("127.77.%d.%d:9", i / 250, i % 250 + 1)));
    }
    return out;
  }

  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  DiscoPeer peer_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Endpoint> ep_;
};

// A relayed call-me-maybe naming 3,000 endpoints: the first 32 become
// candidates and are pinged by the socket's sender, no task is started for
// any of it, and the excess is logged once.
TEST_F(QuietDiscoTest, HugeCallMeMaybeIsCappedAndStartsNoTask) {
  const int64_t tasks_before = TasksStarted();
  for (int round = 0; round < 2; round++) {
    FromPeerViaRelay(disco::CallMeMaybe{Nowhere(3000, round * 3000)});
    EXPECT_EQ(ep_->Candidates().size(), kMaxCallMeMaybeEndpoints);
    const int64_t want = int64_t(kMaxCallMeMaybeEndpoints) * (round + 1);
    EXPECT_TRUE(Eventually([&] { return conn_->disco_metrics().sent_ping.load() == want; }));
  }
  EXPECT_EQ(TasksStarted(), tasks_before);
  EXPECT_EQ(log_.Count("ignoring all past the first 32"), 1);
  conn_->Close();
  EXPECT_EQ(conn_->disco_metrics().sent_ping.load(), 2 * int64_t(kMaxCallMeMaybeEndpoints));
}

// A call-me-maybe-via naming 3,000 addresses of a relay server: the
// handshake binds to the first 32 only, from the relay manager's loop and
// one handshake task.
TEST_F(QuietDiscoTest, HugeCallMeMaybeViaIsCapped) {
  const int64_t tasks_before = TasksStarted();
  disco::CallMeMaybeVia via;
  via.ServerDisco = key::NewDisco().Public();
  via.ClientDisco = {peer_.disco.Public(), conn_->DiscoPublicKey()};
  via.LamportID = 1;
  via.VNI = 7;
  via.BindLifetime = 30 * kSecond;
  via.AddrPorts = Nowhere(3000);
  FromPeerViaRelay(via);
  EXPECT_TRUE(Eventually([&] { return conn_->disco_metrics().sent_bind.load() == 32; }));
  EXPECT_LE(TasksStarted() - tasks_before, 2);
  conn_->Close();
  EXPECT_EQ(conn_->disco_metrics().sent_bind.load(), 32);
}

// Call-me-maybe from one peer is handled in bursts of five, then one a
// second; each message replaces the candidates of the one before.
TEST_F(QuietDiscoTest, CallMeMaybeIsPacedPerPeer) {
  auto handled = [&](int i) {
    const netip::AddrPort ap = Nowhere(1, i)[0];
    FromPeerViaRelay(disco::CallMeMaybe{{ap}});
    return ep_->Candidates() == std::vector<netip::AddrPort>{ap};
  };
  for (int i = 0; i < int(kCallMeMaybeBurst); i++) EXPECT_TRUE(handled(i)) << i;
  EXPECT_FALSE(handled(10));
  EXPECT_FALSE(handled(11));
  clock_->Advance(kSecond);
  EXPECT_TRUE(handled(12));
  EXPECT_FALSE(handled(13));
  EXPECT_EQ(log_.Count("more than 1 a second"), 1);
}

// Two peers share a disco key: a direct ping is answered without a node
// key, and logged as one of several.
TEST_F(DiscoExchangeTest, PingFromSharedDiscoKeyAnsweredForAnyOfThem) {
  auto c = NewConn();
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public()),
                                          PeerNode(2, key::NewNode().Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  c->HandleDiscoMessage(peer.Seal(c->DiscoPublicKey(), disco::Ping{}), EpAddr{peer.Addr(), {}}, false, {},
                        kRxPathUDP);
  auto got = peer.Recv(c->DiscoPublicKey());
  EXPECT_TRUE(got && std::holds_alternative<disco::Pong>(*got));
  EXPECT_TRUE(log_.Has("[one-of-multi]"));
  c->Close();
}

// Without own endpoints recorded lately, a call-me-maybe waits for a
// "refresh-for-peering" discovery run instead of going out.
TEST_F(DiscoExchangeTest, StaleOwnEndpointsRefreshBeforeCallMeMaybe) {
  auto c = NewConn();
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  c->EnqueueCallMeMaybe(kViaRelay.ap, c->EndpointForNodeKey(peer.node.Public()));
  EXPECT_TRUE(log_.Has("want call-me-maybe but endpoints stale; restunning"));
  EXPECT_TRUE(log_.Eventually("refresh-for-peering"));
  c->Close();
  EXPECT_EQ(c->disco_metrics().send_zuzu.load(), 0);
}

TEST_F(DiscoExchangeTest, SendingNeedsAKnownPeerAndAnOpenSocket) {
  auto c = NewConn();
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  const EpAddr to{peer.Addr(), {}};
  EXPECT_EQ(c->SendDiscoMessage(to, {}, key::NewDisco().Public(), disco::Ping{}, 0).second.Message(), "unknown peer");
  disco::BindUDPRelayEndpoint bind;
  EXPECT_EQ(c->SendDiscoMessage(to, {}, peer.disco.Public(), bind, 0).second.Message(), "unknown relay server");
  auto [sent, err] = c->SendDiscoMessage(to, {}, peer.disco.Public(), disco::Ping{}, 0);
  EXPECT_TRUE(sent) << err.Message();
  EXPECT_TRUE(peer.Recv(c->DiscoPublicKey()).has_value());
  c->Close();
  EXPECT_EQ(c->SendDiscoMessage(to, {}, peer.disco.Public(), disco::Ping{}, 0).second.Message(), "Conn closed");
}

TEST(DiscoMetricsTest, Names) {
  DiscoMetrics m;
  auto named = m.Named();
  std::set<std::string> names;
  for (const auto& [n, c] : named) names.insert(n);
  EXPECT_EQ(names.size(), named.size());
  for (const char* want :
       {"magicsock_disco_recv_bad_peer", "magicsock_disco_sent_peer_mtu_probes", "magicsock_max_peer_mtu_probed",
        "magicsock_recv_disco_peer_mtu_probes_by_mtu_9000", "magicsock_disco_recv_callmemaybe_bad_disco"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  m.CountMTUProbePong(1500);
  m.CountMTUProbePong(1400);
  EXPECT_EQ(m.max_peer_mtu_probed.load(), 1500);
  EXPECT_EQ(m.recv_mtu_probes_by_mtu[3].load(), 1);
}

}  // namespace
}  // namespace halvern::magicsock
