#include "wgengine/magicsock/magicsock.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>

#include "envknob/envknob.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/netns/netns.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest/memory.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/conn_test_util.h"

namespace halvern::magicsock {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

using testutil::Node;

class MagicsockTest : public ::testing::Test {
 protected:
  Options Opts() { return testutil::LoopbackOptions(bus_); }
  std::shared_ptr<Conn> NewConn() {
    auto c = Conn::New(Opts());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
};

TEST_F(MagicsockTest, NewConnChecksOptionsInOrder) {
  Options none;
  EXPECT_EQ(Conn::New(none).error().Message(), "magicsock.Options.NetMon must be non-nil");
  Options no_bus = Opts();
  no_bus.EventBus = nullptr;
  no_bus.Logf = {};
  EXPECT_EQ(Conn::New(no_bus).error().Message(), "magicsock.Options.EventBus must be non-nil");
  Options no_logf = Opts();
  no_logf.Logf = {};
  EXPECT_DEATH((void)Conn::New(no_logf), "must provide magicsock.Options.logf");
}

TEST_F(MagicsockTest, BindingOpensOnceAndClosingWakesTheRelayReader) {
  auto c = NewConn();
  auto bind = c->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ASSERT_EQ(opened->receive.size(), 3u);
  EXPECT_EQ(opened->port, c->LocalPort());
  EXPECT_EQ(bind->Open(0).error().Message(), "magicsock: connBind already open");

  Result<size_t> relay = size_t(0), v4 = size_t(0);
  std::thread relay_reader([&] { relay = opened->receive[2]({}); });
  std::thread v4_reader([&] {
    std::vector<uint8_t> buf(65536);
    wireguard::RecvPacket p{buf.data(), buf.size()};
    v4 = opened->receive[0]({&p, 1});
  });
  ASSERT_FALSE(bind->Close());
  relay_reader.join();
  v4_reader.join();
  EXPECT_TRUE(Is(relay.error(), netio::ErrClosed()));
  EXPECT_FALSE(v4.ok());
  EXPECT_FALSE(bind->Close());  // twice is fine

  auto again = bind->Open(0);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_NE(again->port, 0);
  bind->Close();
  c->Close();
}

TEST_F(MagicsockTest, NetworkMapMakesAndDropsEndpoints) {
  auto c = NewConn();
  auto a = key::NewNode().Public(), b = key::NewNode().Public(), w = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, a, true), Node(2, w, false, "100.64.0.10/32", true),
                                          Node(3, key::NewNode().Public(), false)};
  c->SetNetworkMap({}, peers);
  EXPECT_TRUE(c->EndpointForNodeKey(a));
  EXPECT_TRUE(c->EndpointForNodeKey(w)) << "a WireGuard-only peer needs no disco key";
  EXPECT_FALSE(c->EndpointForNodeKey(peers[2]->Key)) << "no disco key, not WireGuard-only";
  auto ep = c->ParseEndpoint(a.UntypedHexString());
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->get(), c->EndpointForNodeKey(a).get());

  // A replaced by B, counts equal: A's endpoint and path must not stay.
  peers = {Node(4, b, true), peers[1], peers[2]};
  c->SetNetworkMap({}, peers);
  EXPECT_FALSE(c->EndpointForNodeKey(a));
  EXPECT_TRUE(c->EndpointForNodeKey(b));
  EXPECT_FALSE(c->ParseEndpoint(a.UntypedHexString()).ok());

  // Same node ID with a new key: a new endpoint under the new key.
  auto b2 = key::NewNode().Public();
  peers[0] = Node(4, b2, true);
  c->SetNetworkMap({}, peers);
  EXPECT_FALSE(c->EndpointForNodeKey(b));
  EXPECT_TRUE(c->EndpointForNodeKey(b2));

  // The history of an endpoint records the addresses it got; the map's
  // size sets its capacity (2 records and more for three peers).
  auto changes = c->GetEndpointChanges(peers[1]->Key);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].What, "updateFromNode-new-Endpoints");
  EXPECT_EQ((*changes)[0].To, "[192.0.2.7:51820]");

  EXPECT_EQ(c->ParseEndpoint("zz").error().Message().rfind("magicsock: ParseEndpoint: parse failed on \"zz\"", 0), 0u);
  c->Close();
  EXPECT_EQ(c->ParseEndpoint(b2.UntypedHexString()).error().Message(), "Conn closed");
}

// A datagram from a source no peer owns goes to the device on a lazy
// endpoint; once the device names the peer, the next one from there
// resolves to the peer's endpoint.
TEST_F(MagicsockTest, UnknownSourceGetsLazyEndpointUntilFromPeer) {
  auto c = NewConn();
  c->SetPrivateKey(key::NewNode());
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  auto opened = c->Bind()->Open(0);
  ASSERT_TRUE(opened.ok());
  auto sender = *netio::ListenUDP(netip::AddrPort(MustParseAddr("127.0.0.1"), 0));
  std::vector<uint8_t> wg(32);
  wg[0] = 4;  // a transport message
  auto to = netip::AddrPort(MustParseAddr("127.0.0.1"), opened->port);
  std::vector<uint8_t> buf(65536);
  auto receive = [&]() -> wireguard::EndpointPtr {
    EXPECT_TRUE(sender->WriteTo(wg, to).ok());
    wireguard::RecvPacket p{buf.data(), buf.size()};
    auto n = opened->receive[0]({&p, 1});
    EXPECT_TRUE(n.ok() && *n == 1 && p.size == wg.size());
    return p.endpoint;
  };
  wireguard::EndpointPtr first = receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->PeerAware());
  EXPECT_EQ(first->DstAddrPort(), sender->LocalAddr().ip);
  first->FromPeer(peer.Raw32());
  wireguard::EndpointPtr second = receive();
  EXPECT_FALSE(second->PeerAware());
  EXPECT_EQ(second.get(), c->EndpointForNodeKey(peer).get());
  EXPECT_EQ(c->metrics().inbound_packets.ipv4.load(), 2);
  EXPECT_EQ(c->metrics().inbound_bytes.ipv4.load(), 64);
  c->Bind()->Close();
  c->Close();
}

TEST_F(MagicsockTest, ReceiveRoutesByKindAndPath) {
  auto c = NewConn();
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  const auto direct_src = netip::MustParseAddrPort("192.0.2.1:1000");
  const auto relay_src = netip::MustParseAddrPort("192.0.2.9:2000");
  EpAddr relayed{relay_src, {}};
  relayed.vni.Set(7);
  c->SetBestAddrForTesting(peer, relayed);
  c->SetBestAddrForTesting(peer, EpAddr{direct_src, {}});
  auto de = c->EndpointForNodeKey(peer);

  auto transport = [](size_t n) {
    std::vector<uint8_t> b(n);
    b[0] = 4;
    return b;
  };
  auto initiation = [] {
    std::vector<uint8_t> b(148);
    b[0] = 1;
    return b;
  };
  auto geneve = [](std::vector<uint8_t> inner) {
    std::vector<uint8_t> b = {0, 0, 0x7A, 0x12, 0, 0, 7, 0};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  std::vector<uint8_t> stun(20);
  stun[1] = 1, stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;

  auto wg = transport(32);
  EXPECT_EQ(c->ReceiveForTesting(wg, direct_src).size, 0u) << "no private key yet";
  c->SetPrivateKey(key::NewNode());
  EXPECT_EQ(c->ReceiveForTesting(stun, direct_src).size, 0u) << "STUN is not for the device";
  // Garbage, directly or in Geneve: no message of any type, or an
  // initiation of the wrong size.
  for (auto junk : {std::vector<uint8_t>(100, 0xa7), geneve(std::vector<uint8_t>(100, 0xa7)), transport(31),
                    geneve(std::vector<uint8_t>(147, 1)), std::vector<uint8_t>{4, 0, 0}}) {
    std::vector<uint8_t> from_peer = junk;
    EXPECT_EQ(c->ReceiveForTesting(junk, relay_src).size, 0u) << "garbage is not for the device";
    EXPECT_EQ(c->ReceiveForTesting(from_peer, direct_src).size, 0u) << "garbage is not for the device";
  }

  // In Geneve: the message starts 8 bytes in; the first one from the relay
  // path moves the activity mark and so goes out on a lazy endpoint.
  auto g = geneve(transport(32));
  auto r = c->ReceiveForTesting(g, relay_src);
  EXPECT_EQ(r.offset, 8u);
  EXPECT_EQ(r.size, 32u);
  EXPECT_TRUE(r.endpoint && r.endpoint->PeerAware());
  auto gi = geneve(initiation());
  r = c->ReceiveForTesting(gi, relay_src);
  EXPECT_EQ(r.size, 148u);
  EXPECT_TRUE(r.endpoint && r.endpoint->PeerAware()) << "an initiation through a relay is always lazy";
  auto init = initiation();
  r = c->ReceiveForTesting(init, direct_src);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.endpoint.get(), de.get()) << "directly, the endpoint itself";
  c->Close();
}

// Two magic sockets on loopback, each under our WireGuard device on an
// in-memory TUN, carry traffic both ways.
TEST_F(MagicsockTest, TwoMagicSocketsCarryTrafficBothWays) {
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
  auto link = [](Side& s, Side& peer, std::string_view peer_ip) {
    std::vector<corvcfg::NodeView> peers = {Node(7, peer.priv.Public(), true, std::string(peer_ip) + "/32")};
    s.conn->SetNetworkMap({}, peers);
    s.conn->SetBestAddrForTesting(peer.priv.Public(),
                                  EpAddr{netip::AddrPort(MustParseAddr("127.0.0.1"), peer.conn->LocalPort()), {}});
    auto p = s.dev->NewPeer(peer.priv.Public().Raw32());
    ASSERT_TRUE(p.ok());
    (*p)->SetAllowedIPs({MustParsePrefix(std::string(peer_ip) + "/32")});
    auto ep = s.conn->ParseEndpoint(peer.priv.Public().UntypedHexString());
    ASSERT_TRUE(ep.ok());
    (*p)->SetEndpoint(*ep);
  };
  link(a, b, "10.0.0.2");
  link(b, a, "10.0.0.1");
  // What a's connection counter saw: packets by (local, remote, received).
  struct Counted {
    Mutex mu;
    std::map<std::tuple<std::string, std::string, bool>, uint64_t> packets HV_GUARDED_BY(mu);
    uint64_t Of(const std::string& local, const std::string& remote, bool received) {
      MutexLock l(mu);
      return packets[{local, remote, received}];
    }
  };
  auto counted = std::make_shared<Counted>();
  a.conn->SetConnectionCounter([counted](ipproto::Proto proto, const netip::AddrPort& local,
                                         const netip::AddrPort& remote, uint64_t packets, uint64_t, bool received) {
    EXPECT_EQ(proto, ipproto::Proto(0));
    MutexLock l(counted->mu);
    counted->packets[{local.String(), remote.String(), received}] += packets;
  });
  for (int i = 0; i < 3; i++) {
    auto ab = wireguard::Ipv4Packet("10.0.0.1", "10.0.0.2", "a to b " + std::to_string(i));
    a.tun->Inject(ab);
    EXPECT_EQ(wireguard::NextDelivered(b.tun->Delivered()), ab);
    auto ba = wireguard::Ipv4Packet("10.0.0.2", "10.0.0.1", "b to a " + std::to_string(i));
    b.tun->Inject(ba);
    EXPECT_EQ(wireguard::NextDelivered(a.tun->Delivered()), ba);
  }
  // Every tunnel datagram each way, under b's mesh address and path.
  const std::string b_path = Sprintf("127.0.0.1:%d", b.conn->LocalPort());
  EXPECT_EQ(counted->Of("10.0.0.2:0", b_path, false), uint64_t(a.conn->metrics().outbound_packets.ipv4.load()));
  EXPECT_EQ(counted->Of("10.0.0.2:0", b_path, true), uint64_t(a.conn->metrics().inbound_packets.ipv4.load()));
  for (Side* s : {&a, &b}) {
    EXPECT_GT(s->conn->metrics().outbound_packets.ipv4.load(), 0);
    EXPECT_GT(s->conn->metrics().inbound_packets.ipv4.load(), 0);
    EXPECT_EQ(s->conn->metrics().outbound_packets_dropped_errors.load(), 0);
  }
  for (Side* s : {&a, &b}) {
    s->dev->Close();
    s->conn->Close();
  }
}

// Path-MTU discovery follows the control knob: probes must not fragment,
// so both sockets and those a later rebind makes carry do-not-fragment, and
// a switch has every peer's paths probed afresh.
TEST_F(MagicsockTest, PathMTUDiscoveryFollowsTheControlKnob) {
  auto knobs = std::make_shared<controlknobs::Knobs>();
  Options o = Opts();
  o.ControlKnobs = knobs;
  auto c = *Conn::New(o);
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  auto best = [&] { return c->EndpointForNodeKey(peer)->BestAddr().addr.IsValid(); };
  c->SetBestAddrForTesting(peer, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
  c->UpdatePMTUD();
  EXPECT_TRUE(best()) << "no switch, no reset";
  EXPECT_FALSE(*c->DontFragment4ForTesting());

  knobs->PeerMTUEnable = true;
  EXPECT_TRUE(c->ShouldPMTUD());
  c->UpdatePMTUD();
  EXPECT_TRUE(c->PeerMTUEnabled());
  EXPECT_TRUE(*c->DontFragment4ForTesting());
  EXPECT_FALSE(best());
  const int64_t rebinds = Client().rebind_calls->Value();
  c->Rebind();
  EXPECT_TRUE(*c->DontFragment4ForTesting());
  EXPECT_EQ(Client().rebind_calls->Value() - rebinds, 1);

  knobs->PeerMTUEnable = false;
  c->Rebind();  // re-applies the switch
  EXPECT_FALSE(c->PeerMTUEnabled());
  EXPECT_FALSE(*c->DontFragment4ForTesting());
  c->Close();
}

// Under the TCP-443-only mode a UDP send is refused with a clear error,
// counted as a send error and a dropped packet, and nothing leaves; the
// NAT prober's UDP is refused alike.
TEST_F(MagicsockTest, OnlyTCP443RefusesAndCountsUDPSends) {
  auto c = NewConn();
  auto receiver = *netio::ListenUDP(netip::AddrPort(MustParseAddr("127.0.0.1"), 0));
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  c->SetBestAddrForTesting(peer, EpAddr{receiver->LocalAddr().ip, {}});
  std::vector<uint8_t> b(8 + 32);
  std::span<const uint8_t> bufs[] = {b, b};
  const int64_t errors = Client().send_udp_error->Value();
  c->SetOnlyTCP443(true);
  Error err = c->Send(bufs, *c->EndpointForNodeKey(peer), 8);
  EXPECT_TRUE(Is(err, ErrOnlyTCP443())) << err.Message();
  EXPECT_EQ(err.Message(), "magicsock: UDP send refused: only TCP port 443 is allowed");
  EXPECT_EQ(Client().send_udp_error->Value() - errors, 1);
  EXPECT_EQ(c->metrics().outbound_packets_dropped_errors.load(), 2);
  EXPECT_EQ(c->metrics().outbound_packets.ipv4.load(), 0);
  auto [sent, derr] = c->SendDiscoMessage(EpAddr{receiver->LocalAddr().ip, {}}, peer,
                                          c->EndpointForNodeKey(peer)->disco().Load()->Key(), disco::Ping{}, 0);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(Is(derr, ErrOnlyTCP443()));

  c->SetOnlyTCP443(false);
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(peer), 8));
  std::vector<uint8_t> got(64);
  (void)receiver->SetReadDeadline(Time::Now().Add(10 * kSecond));
  netip::AddrPort from;
  auto n = receiver->ReadFrom(got, &from);
  ASSERT_TRUE(n.ok()) << "the first datagram to arrive is one sent after the mode ended";
  EXPECT_EQ(c->metrics().outbound_packets.ipv4.load(), 2);
  c->Close();
}

// A disco key given in the options replaces the random one and is logged;
// without one every socket makes its own.
TEST_F(MagicsockTest, DiscoPrivateKeyOption) {
  std::vector<std::string> lines;
  Options o = Opts();
  o.Logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  key::DiscoPrivate k = key::NewDisco();
  o.DiscoPrivateKey = k;
  auto c = *Conn::New(o);
  EXPECT_EQ(c->DiscoPublicKey(), k.Public());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "magicsock: disco key = " + k.Public().ShortString()), lines.end());
  auto x = NewConn(), y = NewConn();
  EXPECT_NE(x->DiscoPublicKey(), y->DiscoPublicKey());
  EXPECT_NE(x->DiscoPublicKey(), k.Public());
  for (auto* s : {&c, &x, &y}) (*s)->Close();
}

// An inconsistent network map is silent and skipped unless crashing on
// unexpected states is on; then it ends the process with the report.
TEST_F(MagicsockTest, InconsistentMapCrashesOnlyWhenAskedTo) {
  // The dying child starts tasks: it must be a fresh process, not a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<corvcfg::NodeView> zero_id = {Node(0, key::NewNode().Public(), true)};
  auto c = NewConn();
  c->SetNetworkMap({}, zero_id);
  EXPECT_FALSE(c->EndpointForNodeKey(zero_id[0]->Key));
  c->ProbeLocks();
  c->Close();
  EXPECT_DEATH(
      {
        envknob::Setenv("QV_DEBUG_CRASH_ON_UNEXPECTED", "true");
        auto d = NewConn();
        d->SetNetworkMap({}, zero_id);
      },
      "node with zero ID");
}

// The peer endpoint's log lines: an invalid address from the network map,
// its text form, and the cleanup of a removed peer (none at Close).
TEST_F(MagicsockTest, EndpointLogLines) {
  auto lines = std::make_shared<std::pair<Mutex, std::vector<std::string>>>();
  auto has = [&](const std::string& want) {
    MutexLock l(lines->first);
    return std::count(lines->second.begin(), lines->second.end(), want);
  };
  Options o = Opts();
  o.Logf = logger::FromLines([lines](std::string_view l) {
    MutexLock g(lines->first);
    lines->second.emplace_back(l);
  });
  auto c = *Conn::New(o);
  const auto k = key::NewNode().Public(), other = key::NewNode().Public();
  corvcfg::Node n = *Node(1, k, true);
  n.Endpoints = wire::List<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:41641"), netip::AddrPort()};
  std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(std::move(n)), Node(2, other, true)};
  c->SetNetworkMap({}, peers);
  EXPECT_EQ(has("magicsock: bogus netmap endpoint from [192.0.2.1:41641 invalid AddrPort]"), 1);
  auto ep = c->EndpointForNodeKey(k);
  const std::string disco = ep->DiscoShort();
  EXPECT_EQ(ep->String(), "magicsock.endpoint{" + k.ShortString() + ", " + disco + "}");
  c->RemovePeer(corvcfg::NodeID(1));
  EXPECT_EQ(has("[v1] magicsock: doing cleanup for discovery key " + disco), 1);
  const std::string other_disco = c->EndpointForNodeKey(other)->DiscoShort();
  c->Close();
  EXPECT_EQ(has("[v1] magicsock: doing cleanup for discovery key " + other_disco), 0) << "not while closing";
}

// A send that fails counts as dropped only, never as sent.
TEST_F(MagicsockTest, NetworkDownCountsDroppedNotSent) {
  auto c = NewConn();
  auto peer = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, peer, true)};
  c->SetNetworkMap({}, peers);
  c->SetBestAddrForTesting(peer, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
  std::vector<uint8_t> b(8 + 32);
  std::span<const uint8_t> bufs[] = {b, b};
  const int64_t down = Client().send_data_network_down->Value();
  c->SetNetworkUp(false);
  EXPECT_EQ(c->Send(bufs, *c->EndpointForNodeKey(peer), 8).Message(), "magicsock: network down");
  EXPECT_EQ(Client().send_data_network_down->Value() - down, 2);
  EXPECT_EQ(c->metrics().outbound_packets_dropped_errors.load(), 2);
  EXPECT_EQ(c->metrics().outbound_packets.ipv4.load(), 0);
  c->SetNetworkUp(true);
  EXPECT_TRUE(c->Send(bufs, *c->EndpointForNodeKey(peer), 0));  // no headroom for the header
  EXPECT_EQ(c->metrics().outbound_packets_dropped_errors.load(), 4);
  EXPECT_EQ(c->metrics().outbound_packets.ipv4.load(), 0);
  ASSERT_FALSE(c->Send(bufs, *c->EndpointForNodeKey(peer), 8));
  EXPECT_EQ(c->metrics().outbound_packets.ipv4.load(), 2);
  EXPECT_EQ(c->metrics().outbound_bytes.ipv4.load(), 64);
  c->Close();
}

}  // namespace
}  // namespace halvern::magicsock
