#include "wgengine/magicsock/relay_conns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "net/netns/netns.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using devzuzu::TestMap;
using devzuzu::TestRegion;
using devzuzu::TestRelay;
using testing::Eventually;

corvcfg::NodeView Peer(int64_t id, const key::NodePublic& k) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = k;
  n.DiscoKey = key::NewDisco().Public();
  n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix(Sprintf("100.64.0.%d/32", id))};
  return corvcfg::NodeView(std::move(n));
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One magic socket with its relay receive function, and the regions and
// payloads of the relayed packets it received.
struct Node {
  key::NodePrivate key = key::NewNode();
  std::shared_ptr<Conn> conn;
  wireguard::ReceiveFunc recv_relay;
  std::shared_ptr<Mutex> mu = std::make_shared<Mutex>();
  std::shared_ptr<std::map<std::string, int>> heard = std::make_shared<std::map<std::string, int>>();

  // The region a payload arrived from; 0 before it arrived.
  int HeardFrom(const std::string& payload) const {
    MutexLock l(*mu);
    auto it = heard->find(payload);
    return it == heard->end() ? 0 : it->second;
  }
  // Runs the relay receive function until the binding closes.
  Task Drain() {
    return Go("relay-drain", [f = recv_relay] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        wireguard::RecvPacket p{buf.data(), buf.size()};
        if (!f({&p, 1}).ok()) return;
      }
    });
  }
};

class RelayConnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }

  void SetUp() override {
    for (auto* r : {&relay1_, &relay2_}) {
      auto started = TestRelay::Start("127.0.0.1");
      ASSERT_TRUE(started.ok()) << started.error().Message();
      *r = std::move(*started);
    }
    map_ = TestMap({TestRegion(*relay1_), TestRegion(*relay2_, 2)});
  }

  Node NewNode(std::shared_ptr<qvtime::Clock> clock = nullptr) {
    Node n;
    Options o;
    o.EventBus = bus_;
    o.Logf = log_;
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = std::move(clock);
    // No NAT probes here: discovery runs fail and choose no home.
    o.NATProber = [](const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)
        -> Result<netcheck::ReportPtr> { return Error::New("no probing in this test"); };
    o.OnZUZURecv = [mu = n.mu, heard = n.heard](int region, std::span<const uint8_t> b, const netip::AddrPort&) {
      MutexLock l(*mu);
      (*heard)[std::string(b.begin(), b.end())] = region;
      return false;
    };
    auto c = Conn::New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    n.conn = *c;
    n.conn->SetZUZUMap(map_, false);
    n.conn->SetPrivateKey(n.key);
    auto opened = n.conn->Bind()->Open(0);
    EXPECT_TRUE(opened.ok());
    n.recv_relay = opened->receive[2];
    return n;
  }

  // Sends from `from` until `to` receives one packet (the relay drops what
  // arrives before the receiver is connected), bounded.
  void Deliver(Node& from, Node& to, int region, std::string_view payload) {
    // The receiver connects (and so becomes known to the relay) by sending.
    ASSERT_TRUE(*to.conn->SendToRelay(region, from.key.Public(), Bytes("hello"), false));
    Chan<std::pair<std::vector<uint8_t>, wireguard::EndpointPtr>> got(1);
    Task reader = Go("relay-recv", [&] {
      std::vector<uint8_t> buf(2048);
      wireguard::RecvPacket p{buf.data(), buf.size()};
      if (to.recv_relay({&p, 1}).ok()) got.Send({std::vector<uint8_t>(buf.begin(), buf.begin() + p.size), p.endpoint});
    });
    std::pair<std::vector<uint8_t>, wireguard::EndpointPtr> r;
    bool received = false;
    for (int i = 0; i < 500 && !received; i++) {
      ASSERT_TRUE(*from.conn->SendToRelay(region, to.key.Public(), Bytes(payload), false));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      received = got.TryRecv(&r);
    }
    if (!received) to.conn->Bind()->Close();  // ends the reader
    reader.Join();
    ASSERT_TRUE(received);
    EXPECT_EQ(r.first, Bytes(payload));
    EXPECT_EQ(r.second, to.conn->EndpointForNodeKey(from.key.Public()));
  }

  void MakePeers(Node& a, Node& b) {
    corvcfg::NodeView pa = magicsock::Peer(1, a.key.Public()), pb = magicsock::Peer(2, b.key.Public());
    a.conn->SetNetworkMap({}, std::span(&pb, 1));
    b.conn->SetNetworkMap({}, std::span(&pa, 1));
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  logger::Logf log_ = logger::Discard;
  std::unique_ptr<TestRelay> relay1_, relay2_;
  std::shared_ptr<const corvcfg::ZUZUMap> map_;
};

TEST_F(RelayConnsTest, OneConnectionPerRegionAndRepliesFollowTheRegionHeard) {
  Node a = NewNode(), b = NewNode();
  MakePeers(a, b);
  Deliver(a, b, 1, "a to b");
  EXPECT_EQ(a.conn->ZUZUs(), 1);
  EXPECT_EQ(b.conn->FallbackZUZURegionForPeer(a.key.Public()), 1);
  EXPECT_GE(a.conn->metrics().outbound_packets.zuzu.load(), 1);
  EXPECT_EQ(b.conn->metrics().inbound_packets.zuzu.load(), 1);

  // B answers towards A's region 2, but A was heard on region 1: the reply
  // takes region 1 and region 2 is never opened.
  Task drain = a.Drain();
  ASSERT_TRUE(*b.conn->SendToRelay(2, a.key.Public(), Bytes("reply"), false));
  EXPECT_TRUE(Eventually([&] { return a.HeardFrom("reply") != 0; }));
  EXPECT_EQ(a.HeardFrom("reply"), 1);
  EXPECT_EQ(b.conn->ZUZUs(), 1);
  a.conn->Close();
  drain.Join();
  b.conn->Close();
}

TEST_F(RelayConnsTest, PeerLeavingTheMapLosesItsRoute) {
  Node a = NewNode(), b = NewNode(), c = NewNode();
  const corvcfg::NodeView pa = magicsock::Peer(1, a.key.Public()), pb = magicsock::Peer(2, b.key.Public()),
                          pc = magicsock::Peer(3, c.key.Public());
  a.conn->SetNetworkMap({}, std::span(&pb, 1));
  c.conn->SetNetworkMap({}, std::span(&pb, 1));
  std::vector<corvcfg::NodeView> b_peers = {pa, pc};
  b.conn->SetNetworkMap({}, b_peers);
  Deliver(a, b, 1, "from a");
  ASSERT_EQ(b.conn->FallbackZUZURegionForPeer(a.key.Public()), 1);
  Task drain = b.Drain();
  ASSERT_TRUE(Eventually([&] {
    (void)c.conn->SendToRelay(1, b.key.Public(), Bytes("from c"), false);
    return b.conn->FallbackZUZURegionForPeer(c.key.Public()) == 1;
  }));

  b.conn->RemovePeer(corvcfg::NodeID(3));
  EXPECT_EQ(b.conn->FallbackZUZURegionForPeer(c.key.Public()), 0);
  EXPECT_EQ(b.conn->FallbackZUZURegionForPeer(a.key.Public()), 1);
  // A full map giving A's node ID another key.
  const corvcfg::NodeView rekeyed = magicsock::Peer(1, key::NewNode().Public());
  b.conn->SetNetworkMap({}, std::span(&rekeyed, 1));
  EXPECT_EQ(b.conn->FallbackZUZURegionForPeer(a.key.Public()), 0);
  for (Node* n : {&a, &b, &c}) n->conn->Close();
  drain.Join();
}

TEST_F(RelayConnsTest, PeerUnknownToTheRelayLosesItsRoute) {
  Node a = NewNode(), b = NewNode();
  MakePeers(a, b);
  Deliver(a, b, 1, "a to b");
  ASSERT_EQ(b.conn->FallbackZUZURegionForPeer(a.key.Public()), 1);
  Task drain = b.Drain();  // the reader moves on to the relay's answers
  const int64_t not_here = b.conn->relay_metrics().recv_zuzu_peer_not_here.load();
  a.conn->Close();
  // The relay forgets A; B's next packet to it comes back as "not here".
  EXPECT_TRUE(Eventually([&] {
    (void)b.conn->SendToRelay(1, a.key.Public(), Bytes("anyone?"), false);
    return b.conn->relay_metrics().recv_zuzu_peer_not_here.load() > not_here &&
           b.conn->FallbackZUZURegionForPeer(a.key.Public()) == 0;
  }));
  b.conn->Close();
  drain.Join();
}

TEST_F(RelayConnsTest, ReconnectingSendWakesTheReaderFromItsBackoff) {
  // B's clock never moves: its reader, once backing off, wakes only when
  // another dial gets through.
  Node a = NewNode(), b = NewNode(qvtime::FakeClock::New());
  MakePeers(a, b);
  Deliver(a, b, 1, "before");
  Task drain = b.Drain();
  // A second connection with B's key makes the relay drop B's.
  auto usurper = devzuzu::ConnectClient(*relay1_, devzuzu::Upgrade::k101, {}, b.key);
  ASSERT_TRUE(usurper.ok()) << usurper.error().Message();
  usurper->conn->Close();
  EXPECT_TRUE(Eventually([&] {
    (void)b.conn->SendToRelay(1, a.key.Public(), Bytes("b is back"), false);
    (void)a.conn->SendToRelay(1, b.key.Public(), Bytes("after"), false);
    return b.HeardFrom("after") == 1;
  }));
  a.conn->Close();
  b.conn->Close();
  drain.Join();
}

// 10,000 senders outside the peer map heard on one connection (a relay may
// name any source) get no route; a peer of the map heard after them does.
TEST_F(RelayConnsTest, OnlyPeersOfTheMapGetRoutes) {
  Node a = NewNode();
  const key::NodePublic peer = key::NewNode().Public();
  const corvcfg::NodeView pv = magicsock::Peer(1, peer);
  a.conn->SetNetworkMap({}, std::span(&pv, 1));
  // Opens the connection; the relay's "not here" names another key.
  ASSERT_TRUE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("open"), false));
  ASSERT_TRUE(Eventually([&] { return relay1_->server->IsConnected(a.key.Public()); }));
  Task drain = a.Drain();
  auto from = [&](const key::NodePublic& src, std::string_view payload) {
    std::vector<uint8_t> frame(src.Raw32().begin(), src.Raw32().end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The relay's queue to a client is bounded: wait for room, lose nothing.
    return Eventually(
        [&] { return !relay1_->server->Inject(a.key.Public(), zuzu::FrameType::kRecvPacket, frame); });
  };
  std::vector<key::NodePublic> strangers(10000);
  for (auto& k : strangers) {
    k = key::NewNode().Public();
    ASSERT_TRUE(from(k, "stranger"));
  }
  ASSERT_TRUE(from(peer, "peer"));
  ASSERT_TRUE(Eventually([&] { return a.HeardFrom("peer") == 1; }));
  EXPECT_EQ(a.HeardFrom("stranger"), 1);
  for (const auto& k : strangers) ASSERT_EQ(a.conn->FallbackZUZURegionForPeer(k), 0);
  EXPECT_EQ(a.conn->FallbackZUZURegionForPeer(peer), 1);
  a.conn->Close();
  drain.Join();
}

TEST_F(RelayConnsTest, IdleConnectionsCloseButNeverTheHome) {
  auto clock = qvtime::FakeClock::New();
  Node a = NewNode(clock);
  ASSERT_TRUE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));
  ASSERT_TRUE(*a.conn->SendToRelay(2, key::NewNode().Public(), Bytes("x"), false));
  netcheck::Report report;
  report.PreferredZUZU = corvcfg::ZUZURegionID(1);
  ASSERT_EQ(a.conn->MaybeSetNearestZUZU(report, true), 1);
  ASSERT_EQ(a.conn->ZUZUs(), 2);

  clock->Advance(60 * kSecond);  // four cleanup checks: nothing is older than 60 s
  EXPECT_EQ(a.conn->ZUZUs(), 2);
  clock->Advance(15 * kSecond);
  EXPECT_EQ(a.conn->ZUZUs(), 1);
  EXPECT_EQ(a.conn->relay_metrics().zuzu_stale_cleaned.load(), 1);
  clock->Advance(10 * kMinute);
  EXPECT_EQ(a.conn->ZUZUs(), 1);
  a.conn->Close();
}

TEST_F(RelayConnsTest, RedefinedRegionClosesOnlyItsConnection) {
  Node a = NewNode();
  netcheck::Report report;
  report.PreferredZUZU = corvcfg::ZUZURegionID(2);
  ASSERT_EQ(a.conn->MaybeSetNearestZUZU(report, true), 2);
  ASSERT_TRUE(Eventually([&] { return a.conn->ZUZUs() == 1; }));  // a new home is connected at once
  ASSERT_TRUE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));

  a.conn->SetZUZUMap(TestMap({TestRegion(*relay1_), TestRegion(*relay2_, 2)}), false);  // equal: nothing happens
  EXPECT_EQ(a.conn->ZUZUs(), 2);
  EXPECT_EQ(a.conn->HomeZUZU(), 2);

  a.conn->SetZUZUMap(TestMap({TestRegion(*relay1_), TestRegion(*relay2_, 2, "moved")}), false);
  EXPECT_EQ(a.conn->ZUZUs(), 1);
  EXPECT_EQ(a.conn->HomeZUZU(), 0);
  // Region 1 kept its connection: a send does not open another.
  ASSERT_TRUE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));
  EXPECT_EQ(a.conn->ZUZUs(), 1);

  a.conn->SetZUZUMap(nullptr, false);
  EXPECT_EQ(a.conn->ZUZUs(), 0);
  EXPECT_FALSE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));
  a.conn->Close();
}

TEST_F(RelayConnsTest, RebindClosesConnectionsOffTheDefaultRouteAndReopensTheHome) {
  Chan<std::string> pinged(8), connected(8);
  log_ = logger::FromLines([pinged, connected](std::string_view l) {
    if (l.starts_with("post-rebind ping of ZUZU region")) pinged.TrySend(std::string(l));
    if (l.find(" connected; connGen=") != std::string_view::npos) connected.TrySend(std::string(l));
  });
  Node a = NewNode();
  netcheck::Report report;
  report.PreferredZUZU = corvcfg::ZUZURegionID(1);
  ASSERT_EQ(a.conn->MaybeSetNearestZUZU(report, true), 1);
  ASSERT_TRUE(Eventually([&] { return a.conn->ZUZUs() == 1; }));
  ASSERT_TRUE(*a.conn->SendToRelay(2, key::NewNode().Public(), Bytes("x"), false));
  ASSERT_TRUE(Eventually([&] { return connected.Len() == 2; }));  // both have a local address
  ASSERT_EQ(a.conn->ZUZUs(), 2);

  // On the default route: each connection is pinged and stays.
  const netip::Prefix loopback = netip::MustParsePrefix("127.0.0.0/8");
  a.conn->MaybeCloseZUZUsOnRebind(std::span(&loopback, 1));
  EXPECT_TRUE(Eventually([&] { return pinged.Len() == 2; }));
  EXPECT_EQ(a.conn->ZUZUs(), 2);

  // Elsewhere: both close, and only the home comes back.
  const netip::Prefix elsewhere = netip::MustParsePrefix("192.0.2.0/24");
  a.conn->MaybeCloseZUZUsOnRebind(std::span(&elsewhere, 1));
  EXPECT_TRUE(Eventually([&] { return a.conn->ZUZUs() == 1; }));
  a.conn->Close();
}

TEST_F(RelayConnsTest, RateLimitedWritesCountAsDroppedNeverAsSent) {
  auto limited = TestRelay::Start("127.0.0.1", {.token_bucket_bytes_per_second = 1, .token_bucket_bytes_burst = 100});
  ASSERT_TRUE(limited.ok());
  map_ = TestMap({TestRegion(**limited)});
  Node a = NewNode();
  const std::vector<uint8_t> pkt(63);  // 100 bytes framed: the burst allows one
  const auto& relay = a.conn->relay_metrics();
  ASSERT_TRUE(Eventually([&] {
    (void)a.conn->SendToRelay(1, key::NewNode().Public(), pkt, false);
    return relay.send_zuzu_rate_limited.load() > 0;
  }));
  // Every queued write has been taken by the writer, or made way for a newer
  // one while the connection came up, once the counters add up.
  ASSERT_TRUE(Eventually([&] {
    return a.conn->metrics().outbound_packets.zuzu.load() + relay.send_zuzu_rate_limited.load() +
               relay.send_zuzu_dropped.load() ==
           relay.send_zuzu_queued.load();
  }));
  EXPECT_EQ(a.conn->metrics().outbound_packets_dropped_errors.load(),
            relay.send_zuzu_rate_limited.load());
  a.conn->Close();
}

// While the relay is down every queued write fails at once; the log says
// so in a few lines with counts, not a line per packet.
TEST_F(RelayConnsTest, RelayOutageUnderTrafficLogsAFewLines) {
  auto lines = std::make_shared<std::atomic<int>>(0);
  log_ = [lines](std::string_view format, logger::Args) {
    if (format.find("zuzu.Send(") != std::string_view::npos) (*lines)++;
  };
  relay1_.reset();  // the region's port now refuses connections
  auto clock = qvtime::FakeClock::New();
  Node a = NewNode(clock);
  const auto& relay = a.conn->relay_metrics();
  const std::vector<uint8_t> pkt(100);
  const key::NodePublic dst = key::NewNode().Public();
  constexpr int kSteps = 100, kPerStep = 3;
  for (int i = 0; i < kSteps; i++) {  // 10 s of traffic
    for (int j = 0; j < kPerStep; j++) (void)a.conn->SendToRelay(1, dst, pkt, false);
    ASSERT_TRUE(Eventually([&] {
      return relay.send_zuzu_error.load() + relay.send_zuzu_dropped.load() == relay.send_zuzu_queued.load();
    }));
    clock->Advance(100 * kMillisecond);
  }
  std::printf("%d log lines for %lld failed sends\n", lines->load(), (long long)relay.send_zuzu_error.load());
  EXPECT_GT(relay.send_zuzu_error.load(), kSteps);
  EXPECT_GE(lines->load(), 1);
  EXPECT_LE(lines->load(), 6);
  a.conn->Close();
}

TEST_F(RelayConnsTest, NoQueueWithoutKeyOrNetworkOrRegion) {
  Node a = NewNode();
  EXPECT_FALSE(*a.conn->SendToRelay(7, key::NewNode().Public(), Bytes("x"), false));
  a.conn->SetNetworkUp(false);
  EXPECT_FALSE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));
  a.conn->SetNetworkUp(true);
  a.conn->SetPrivateKey(key::NodePrivate());
  EXPECT_FALSE(*a.conn->SendToRelay(1, key::NewNode().Public(), Bytes("x"), false));
  EXPECT_EQ(a.conn->relay_metrics().send_zuzu_error_chan.load(), 3);
  EXPECT_EQ(a.conn->ZUZUs(), 0);
  a.conn->Close();
}

}  // namespace
}  // namespace halvern::magicsock
