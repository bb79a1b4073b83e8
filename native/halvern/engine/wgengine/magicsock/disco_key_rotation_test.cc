#include <gtest/gtest.h>

#include <ostream>

#include "net/packet/packet.h"
#include "net/packet/qvmp.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest/memory.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;
using testing::DiscoPeer;
using testing::Eventually;
using testing::LogSink;
using testing::PeerNode;
using testing::PingResultOf;

// The in-band advertisement counters, read as changes since construction.
struct AdvertCounters {
  int64_t received = 0, applied = 0, unchanged = 0, sent = 0, error = 0;

  static AdvertCounters Now() {
    const ClientMetrics& c = Client();
    return {c.qvmp_disco_key_advertisement_received->Value(), c.qvmp_disco_key_advertisement_applied->Value(),
            c.qvmp_disco_key_advertisement_unchanged->Value(), c.qvmp_disco_key_advertisement_sent->Value(),
            c.qvmp_disco_key_advertisement_error->Value()};
  }
  AdvertCounters Since() const {
    AdvertCounters n = Now();
    return {n.received - received, n.applied - applied, n.unchanged - unchanged, n.sent - sent, n.error - error};
  }
  friend bool operator==(const AdvertCounters&, const AdvertCounters&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AdvertCounters& c) {
    return os << "received=" << c.received << " applied=" << c.applied << " unchanged=" << c.unchanged
              << " sent=" << c.sent << " error=" << c.error;
  }
};

corvcfg::NodeView NodeWithAddrs(int64_t id, const key::NodePublic& k, const key::DiscoPublic& dk,
                                std::vector<std::string_view> addrs, bool wireguard_only = false,
                                std::vector<netip::AddrPort> endpoints = {}) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = k;
  n.DiscoKey = dk;
  n.StableID = "stable-" + std::to_string(id);
  std::vector<netip::Prefix> prefixes;
  for (auto a : addrs) prefixes.push_back(MustParsePrefix(a));
  n.Addresses = wire::List<netip::Prefix>(std::move(prefixes));
  n.IsWireGuardOnly = wireguard_only;
  if (!endpoints.empty()) n.Endpoints = wire::List<netip::AddrPort>(std::move(endpoints));
  return corvcfg::NodeView(std::move(n));
}

// The advertisement in a tunnel packet, when it is one.
std::optional<packet::QVMPDiscoKeyAdvertisement> AdvertisementIn(std::vector<uint8_t> pkt) {
  packet::Parsed p;
  p.Decode(pkt);
  if (p.IPProto != ipproto::kQVMP) return std::nullopt;
  auto [adv, ok] = p.AsQVMPDiscoAdvertisement();
  if (!ok) return std::nullopt;
  return adv;
}

class DiscoKeyRotationTest : public ::testing::Test {
 protected:
  std::shared_ptr<Conn> NewConn() {
    Options o = testutil::LoopbackOptions(eventbus::Bus::New());
    o.Logf = log_.Logf();
    auto c = Conn::New(o);
    EXPECT_TRUE(c.ok());
    (*c)->SetDebugLoggingEnabled(true);
    (*c)->SetPrivateKey(key::NewNode());
    return *c;
  }
  static void Ping(Conn& c, const DiscoPeer& from, const key::DiscoPublic& sealed_to, uint8_t tx) {
    disco::Ping p;
    p.TxID[0] = tx;
    p.NodeKey = from.node.Public();
    c.HandleDiscoMessage(from.Seal(sealed_to, p), EpAddr{from.Addr(), {}}, false, {}, kRxPathUDP);
  }
  static bool IsPong(const std::optional<disco::Message>& m, uint8_t tx) {
    return m && std::holds_alternative<disco::Pong>(*m) && std::get<disco::Pong>(*m).TxID[0] == tx;
  }

  LogSink log_;
};

// After a rotation every shared key is made again from the new private key:
// a message sealed to the old public key no longer opens, one sealed to the
// new key does, and what the socket sends opens with the new key.
TEST_F(DiscoKeyRotationTest, RotationMakesSharedKeysAfresh) {
  auto c = NewConn();
  DiscoPeer peer;
  std::vector<corvcfg::NodeView> peers = {PeerNode(1, peer.node.Public(), peer.disco.Public())};
  c->SetNetworkMap({}, peers);
  const key::DiscoPublic old = c->DiscoPublicKey();
  Ping(*c, peer, old, 1);
  ASSERT_TRUE(IsPong(peer.Recv(old), 1));

  c->RotateDiscoKey();
  const key::DiscoPublic fresh = c->DiscoPublicKey();
  ASSERT_NE(fresh, old);
  EXPECT_TRUE(log_.Has("magicsock: rotated disco key from " + old.ShortString() + " to " + fresh.ShortString()));
  EXPECT_TRUE(log_.Eventually("disco-key-rotation")) << "no endpoint discovery asked for";

  Ping(*c, peer, old, 2);
  EXPECT_EQ(c->disco_metrics().recv_bad_key.load(), 1);
  Ping(*c, peer, fresh, 3);
  EXPECT_TRUE(IsPong(peer.Recv(fresh), 3));

  auto [sent, err] = c->SendDiscoMessage(EpAddr{peer.Addr(), {}}, peer.node.Public(), peer.disco.Public(),
                                         disco::Ping{}, 0);
  ASSERT_TRUE(sent) << err.Message();
  EXPECT_TRUE(peer.Recv(fresh).has_value());
  c->Close();
}

// Receiving advertisements: the zero key and an unknown node change nothing,
// a new key becomes the one in use and drops the trust in the best path, a
// repeat is counted as unchanged, and the replaced key is no longer known.
TEST_F(DiscoKeyRotationTest, AdvertisementsReceived) {
  auto c = NewConn();
  DiscoPeer peer, in_band, in_band2;
  in_band.node = in_band2.node = peer.node;
  const auto node = NodeWithAddrs(1, peer.node.Public(), peer.disco.Public(), {"100.64.0.1/32"});
  c->SetNetworkMap({}, std::vector<corvcfg::NodeView>{node});
  auto ep = c->EndpointForNodeKey(peer.node.Public());
  const EpAddr path{peer.Addr(), {}};
  c->SetBestAddrForTesting(peer.node.Public(), path);
  ASSERT_TRUE(ep->BestAddrTrusted(c->MonoNow()));

  AdvertCounters start = AdvertCounters::Now();
  c->HandleDiscoKeyAdvertisement(node, key::DiscoPublic());
  EXPECT_TRUE(log_.Has("received zero disco key update from stable-1"));
  const auto stranger = NodeWithAddrs(9, key::NewNode().Public(), key::NewDisco().Public(), {"100.64.0.9/32"});
  c->HandleDiscoKeyAdvertisement(stranger, in_band.disco.Public());
  EXPECT_TRUE(log_.Has("magicsock: endpoint not found for node " + stranger->Key.ShortString()));
  EXPECT_EQ(start.Since(), (AdvertCounters{.received = 1}));
  EXPECT_EQ(ep->disco().Load()->Key(), peer.disco.Public());

  c->HandleDiscoKeyAdvertisement(node, in_band.disco.Public());
  EXPECT_EQ(ep->disco().Load()->Key(), in_band.disco.Public());
  EXPECT_TRUE(ep->disco().Load()->qvmp_active);
  EXPECT_FALSE(ep->BestAddrTrusted(c->MonoNow()));
  EXPECT_TRUE(log_.Has("magicsock: updated disco key for peer " + peer.node.Public().ShortString() + " to " +
                       in_band.disco.Public().ShortString()));
  c->HandleDiscoKeyAdvertisement(node, in_band.disco.Public());
  EXPECT_EQ(start.Since(), (AdvertCounters{.received = 3, .applied = 1, .unchanged = 1}));

  // The peer's disco now comes sealed by the advertised key.
  Ping(*c, in_band, c->DiscoPublicKey(), 1);
  EXPECT_TRUE(IsPong(in_band.Recv(c->DiscoPublicKey()), 1));

  // A second advertisement retires the first key; the server's key stays.
  c->HandleDiscoKeyAdvertisement(node, in_band2.disco.Public());
  EXPECT_EQ(ep->disco().Load()->Key(), in_band2.disco.Public());
  const DiscoMetrics& m = c->disco_metrics();
  Ping(*c, in_band, c->DiscoPublicKey(), 2);
  EXPECT_EQ(m.recv_bad_peer.load(), 1) << "the retired in-band key is still known";
  Ping(*c, peer, c->DiscoPublicKey(), 3);
  EXPECT_TRUE(IsPong(peer.Recv(c->DiscoPublicKey()), 3));
  EXPECT_EQ(m.recv_bad_peer.load(), 1);
  c->Close();
}

// A peer must not take over a key that the map lists for another node:
// that node's pongs and call-me-maybes would go to it.
TEST_F(DiscoKeyRotationTest, KeyOfAnotherNodeIsRefused) {
  auto c = NewConn();
  const key::NodePublic a = key::NewNode().Public(), b = key::NewNode().Public();
  const key::DiscoPublic da = key::NewDisco().Public(), db = key::NewDisco().Public();
  const auto na = NodeWithAddrs(1, a, da, {"100.64.0.1/32"}), nb = NodeWithAddrs(2, b, db, {"100.64.0.2/32"});
  c->SetNetworkMap({}, std::vector<corvcfg::NodeView>{na, nb});
  AdvertCounters start = AdvertCounters::Now();

  c->HandleDiscoKeyAdvertisement(na, db);
  EXPECT_TRUE(log_.Has("refusing disco key " + db.ShortString() + " from node " + a.ShortString()));
  EXPECT_EQ(c->EndpointForNodeKey(a)->disco().Load()->Key(), da);
  EXPECT_FALSE(c->EndpointForNodeKey(a)->disco().Load()->qvmp_active);
  EXPECT_EQ(start.Since(), (AdvertCounters{.received = 1}));

  // Its own server-given key is not another node's.
  c->HandleDiscoKeyAdvertisement(na, da);
  EXPECT_EQ(start.Since(), (AdvertCounters{.received = 2, .applied = 1}));
  c->Close();
}

// The advertisement sent to a peer: from the own address of the peer's
// family, to the peer's mesh address, with the current disco key.
TEST_F(DiscoKeyRotationTest, PriorityMessageForPeer) {
  auto c = NewConn();
  const key::NodePublic v4 = key::NewNode().Public(), v6 = key::NewNode().Public(), wg = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {
      NodeWithAddrs(1, v4, key::NewDisco().Public(), {"100.64.0.1/32"}),
      NodeWithAddrs(2, v6, key::NewDisco().Public(), {"fd7a:115c:a1e0::2/128"}),
      NodeWithAddrs(3, wg, key::DiscoPublic(), {"100.64.0.3/32"}, /*wireguard_only=*/true)};

  AdvertCounters start = AdvertCounters::Now();
  c->SetNetworkMap({}, peers);
  EXPECT_TRUE(c->PriorityMessageForPeer(v4).empty()) << "no own node yet";
  EXPECT_EQ(start.Since(), (AdvertCounters{.error = 1}));

  // The own node's IPv4 subnet does not count, only its single address.
  const auto self = NodeWithAddrs(10, key::NewNode().Public(), c->DiscoPublicKey(),
                                  {"10.0.0.0/8", "100.64.0.10/32"});
  c->SetNetworkMap(self, peers);
  start = AdvertCounters::Now();
  auto pkt = c->PriorityMessageForPeer(v4);
  auto adv = AdvertisementIn(pkt);
  ASSERT_TRUE(adv.has_value());
  EXPECT_EQ(adv->Src, MustParseAddr("100.64.0.10"));
  EXPECT_EQ(adv->Dst, MustParseAddr("100.64.0.1"));
  EXPECT_EQ(adv->Key, c->DiscoPublicKey());
  EXPECT_EQ(start.Since(), (AdvertCounters{.sent = 1}));

  start = AdvertCounters::Now();
  EXPECT_TRUE(c->PriorityMessageForPeer(v6).empty()) << "IPv6 peer, IPv4-only self";
  EXPECT_TRUE(c->PriorityMessageForPeer(key::NewNode().Public()).empty()) << "not a peer";
  EXPECT_TRUE(c->PriorityMessageForPeer(key::NodePublic()).empty()) << "zero key";
  EXPECT_TRUE(c->PriorityMessageForPeer(wg).empty()) << "WireGuard-only";
  EXPECT_EQ(start.Since(), (AdvertCounters{.error = 3}));

  c->RotateDiscoKey();
  adv = AdvertisementIn(c->PriorityMessageForPeer(v4));
  ASSERT_TRUE(adv.has_value());
  EXPECT_EQ(adv->Key, c->DiscoPublicKey());
  c->Close();
}

// Two sockets under our WireGuard device on loopback, each device sending
// the socket's advertisement when a session is established and each side
// handing received advertisements to its socket as the engine does. After
// one side rotates its key the other's disco to it fails until a new
// session carries the new key; then disco works both ways again.
TEST_F(DiscoKeyRotationTest, PeerLearnsRotatedKeyInBand) {
  struct Side {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<wireguard::MemTun> tun = std::make_shared<wireguard::MemTun>();
    std::shared_ptr<wireguard::Device> dev;
    key::NodePrivate priv = key::NewNode();
    std::string ip;
    corvcfg::NodeView node;  // as its peer's network map lists it
  } a, b;
  a.ip = "100.64.0.1";
  b.ip = "100.64.0.2";
  for (Side* s : {&a, &b}) {
    s->conn = NewConn();
    s->conn->SetPrivateKey(s->priv);
    s->dev = wireguard::Device::New(s->tun, s->conn->Bind(), {}, {});
    s->dev->SetPriorityMessageFunc(s->conn->PriorityMessageHook());
    ASSERT_FALSE(s->dev->SetPrivateKey(s->priv.Raw32()));
    ASSERT_FALSE(s->dev->Up());
  }
  auto conn_addr = [](const Conn& c) { return netip::AddrPort(MustParseAddr("127.0.0.1"), c.LocalPort()); };
  auto link = [&](Side& s, Side& peer) {
    peer.node = NodeWithAddrs(peer.ip == a.ip ? 1 : 2, peer.priv.Public(), peer.conn->DiscoPublicKey(),
                              {peer.ip + "/32"}, false, {conn_addr(*peer.conn)});
    const auto self = NodeWithAddrs(s.ip == a.ip ? 1 : 2, s.priv.Public(), s.conn->DiscoPublicKey(), {s.ip + "/32"});
    s.conn->SetNetworkMap(self, std::vector<corvcfg::NodeView>{peer.node});
  };
  auto add_wg_peer = [&](Side& s, Side& peer) {
    auto p = s.dev->NewPeer(peer.priv.Public().Raw32());
    ASSERT_TRUE(p.ok());
    (*p)->SetAllowedIPs({MustParsePrefix(peer.ip + "/32")});
    (*p)->SetEndpoint(*s.conn->ParseEndpoint(peer.priv.Public().UntypedHexString()));
  };
  link(a, b);
  link(b, a);
  add_wg_peer(a, b);
  add_wg_peer(b, a);

  // The next tunnel packet `to` delivers from `from`, after handing every
  // advertisement before it to `to`'s socket.
  auto next_data = [](Side& to, Side& from) -> std::optional<std::vector<uint8_t>> {
    for (;;) {
      auto pkt = wireguard::NextDelivered(to.tun->Delivered());
      if (!pkt) return std::nullopt;
      auto adv = AdvertisementIn(*pkt);
      if (!adv) return pkt;
      EXPECT_EQ(adv->Src, MustParseAddr(from.ip));
      to.conn->HandleDiscoKeyAdvertisement(from.node, adv->Key);
    }
  };
  auto exchange = [&](std::string_view what) {
    auto ab = wireguard::Ipv4Packet(a.ip, b.ip, std::string("a to b ") + std::string(what));
    a.tun->Inject(ab);
    EXPECT_EQ(next_data(b, a), ab);
    auto ba = wireguard::Ipv4Packet(b.ip, a.ip, std::string("b to a ") + std::string(what));
    b.tun->Inject(ba);
    EXPECT_EQ(next_data(a, b), ba);
  };
  auto ping = [&](Side& from, Side& to) {
    auto r = PingResultOf(*from.conn, to.priv.Public());
    return r.has_value() && r->Err.empty();
  };

  ASSERT_TRUE(ping(a, b));
  ASSERT_TRUE(ping(b, a));
  exchange("first");
  auto a_view_of_b = a.conn->EndpointForNodeKey(b.priv.Public());
  EXPECT_EQ(a_view_of_b->disco().Load()->qvmp_key, b.conn->DiscoPublicKey()) << "no advertisement at the handshake";

  const AdvertCounters start = AdvertCounters::Now();
  b.conn->RotateDiscoKey();
  const key::DiscoPublic b_new = b.conn->DiscoPublicKey();
  // a still seals to b's old key: b cannot open it.
  a.conn->Ping(b.priv.Public(), 0, [](const ipnstate::PingResult&) {});
  EXPECT_TRUE(Eventually([&] { return b.conn->disco_metrics().recv_bad_key.load() > 0; }));

  // A new session carries b's new key to a.
  b.dev->RemovePeer(a.priv.Public().Raw32());
  add_wg_peer(b, a);
  auto ba = wireguard::Ipv4Packet(b.ip, a.ip, "after rotation");
  b.tun->Inject(ba);
  EXPECT_EQ(next_data(a, b), ba);
  EXPECT_EQ(a_view_of_b->disco().Load()->Key(), b_new);
  EXPECT_GE(start.Since().applied, 1);

  EXPECT_TRUE(ping(a, b));
  EXPECT_TRUE(ping(b, a));
  exchange("after");

  for (Side* s : {&a, &b}) {
    s->dev->Close();
    s->conn->Close();
  }
}

}  // namespace
}  // namespace halvern::magicsock
