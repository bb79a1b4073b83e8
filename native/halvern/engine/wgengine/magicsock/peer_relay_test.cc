// File: wgengine/magicsock/peer_relay_test.cc
//
// Two magic sockets, each under our WireGuard device, with direct UDP off:
// node a is its own peer-relay server (the test server answers allocations
// on a's bus), tells b about the endpoint over a relay, and both bind to it
// and carry WireGuard traffic through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "corvcfg/filter.h"
#include "devnet/zuzu/zuzutest/zuzutest.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/wgtest/memory.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/disco_test_util.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/peerrelaytest/peerrelaytest.h"
#include "wgengine/magicsock/relay_candidates.h"

namespace halvern::magicsock {
namespace {

using testing::Eventually;

// Grants the relay-target capability from src to dst.
std::shared_ptr<const filter::Filter> RelayFilter(const std::string& src, const std::string& dst) {
  std::vector<corvcfg::FilterRule> rules;
  EXPECT_FALSE(wire::Unmarshal(R"([{"SrcIPs":[")" + src + R"("],
      "CapGrant":[{"Dsts":[")" + dst + R"(/32"],"CapMap":{")" + PeerCapabilityRelayTarget() + R"(":[]}}]}])",
                               &rules));
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(err);
  return filter::Filter::New(matches, nullptr, std::nullopt, std::nullopt, nullptr, logger::Discard);
}

// Node a (100.64.0.1) may serve peer-relay endpoints to itself.
std::shared_ptr<const filter::Filter> SelfRelayFilter() { return RelayFilter("100.64.0.1", "100.64.0.1"); }

struct Side {
  int id = 0;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  key::NodePrivate priv = key::NewNode();
  std::shared_ptr<Conn> conn;
  std::shared_ptr<wireguard::MemTun> tun = std::make_shared<wireguard::MemTun>();
  std::shared_ptr<wireguard::Device> dev;

  std::string IP() const { return Sprintf("10.0.0.%d", id); }
  corvcfg::NodeView View() const {
    corvcfg::Node n;
    n.ID = id;
    n.Key = priv.Public();
    n.DiscoKey = conn->DiscoPublicKey();
    n.HomeZUZU = 1;
    n.Cap = 130;
    n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix(Sprintf("100.64.0.%d/32", id))};
    return corvcfg::NodeView(std::move(n));
  }
};

class PeerRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netns::SetDisableBindConnToInterface(logger::Discard, true);
    envknob::Setenv("QV_DEBUG_NEVER_DIRECT_UDP", "true");
  }
  static void TearDownTestSuite() { envknob::Setenv("QV_DEBUG_NEVER_DIRECT_UDP", ""); }

  void SetUp() override {
    auto relay = devzuzu::TestRelay::Start("127.0.0.1");
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    auto map = std::make_shared<corvcfg::ZUZUMap>();
    map->Regions.emplace()[corvcfg::ZUZURegionID(1)] = devzuzu::TestRegion(*relay_);
    a_.id = 1;
    b_.id = 2;
    for (Side* s : {&a_, &b_}) {
      Options o;
      o.EventBus = s->bus;
      o.Logf = logger::Discard;
      o.NetMon = netmon::Monitor::NewStatic();
      o.NATProber = [](const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)
          -> Result<netcheck::ReportPtr> { return Error::New("no probing in this test"); };
      auto c = Conn::New(std::move(o));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      s->conn = *c;
      s->conn->SetZUZUMap(map, false);
      s->conn->SetPrivateKey(s->priv);
      s->dev = wireguard::Device::New(s->tun, s->conn->Bind(), {}, {});
      ASSERT_FALSE(s->dev->SetPrivateKey(s->priv.Raw32()));
      ASSERT_FALSE(s->dev->Up());
    }
    auto server = peerrelaytest::Server::Start(a_.bus);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = *server;
    Link(a_, b_);
    Link(b_, a_);
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->dev) s->dev->Close();
      if (s->conn) s->conn->Close();
    }
    if (server_) server_->Close();
  }

  static void Link(Side& s, Side& peer) {
    corvcfg::NodeView pv = peer.View();
    s.conn->SetNetworkMap(s.View(), std::span(&pv, 1));
    auto p = s.dev->NewPeer(peer.priv.Public().Raw32());
    ASSERT_TRUE(p.ok());
    (*p)->SetAllowedIPs({netip::MustParsePrefix(peer.IP() + "/32")});
    auto ep = s.conn->ParseEndpoint(peer.priv.Public().UntypedHexString());
    ASSERT_TRUE(ep.ok());
    (*p)->SetEndpoint(*ep);
  }

  // Sends from one side until the other has it, bounded.
  static bool Deliver(Side& from, Side& to, const std::string& payload) {
    const auto pkt = wireguard::Ipv4Packet(from.IP(), to.IP(), payload);
    for (int i = 0; i < 300; i++) {
      from.tun->Inject(pkt);
      for (int j = 0; j < 20; j++) {
        std::vector<uint8_t> got;
        if (to.tun->Delivered().TryRecv(&got) && got == pkt) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return false;
  }

  static bool OnPeerRelay(const Side& s, const Side& peer) {
    AddrQuality q = s.conn->EndpointForNodeKey(peer.priv.Public())->BestAddr();
    return q.addr.vni.IsSet();
  }

  // Both sides end up on a path through the test server.
  void EstablishPeerRelay() {
    // First over the relay alone, so both sides hold relay connections
    // (a node connects to a region when it first sends there).
    for (Side* s : {&a_, &b_}) {
      const Side& peer = s == &a_ ? b_ : a_;
      ASSERT_TRUE(s->conn->SendToRelay(1, peer.priv.Public(), std::vector<uint8_t>{0}, false).ok());
    }
    ASSERT_TRUE(Deliver(a_, b_, "over zuzu"));
    ASSERT_TRUE(Deliver(b_, a_, "over zuzu back"));
    a_.conn->SetFilter(SelfRelayFilter());
    ASSERT_TRUE(Eventually([&] {
      (void)Deliver(a_, b_, "find a peer relay");
      return OnPeerRelay(a_, b_) && OnPeerRelay(b_, a_);
    }));
  }

  std::unique_ptr<devzuzu::TestRelay> relay_;
  Side a_, b_;
  std::shared_ptr<peerrelaytest::Server> server_;
};

TEST_F(PeerRelayTest, PathThroughPeerRelayCarriesWireGuard) {
  ASSERT_NO_FATAL_FAILURE(EstablishPeerRelay());
  for (Side* s : {&a_, &b_}) {
    const Side& peer = s == &a_ ? b_ : a_;
    AddrQuality q = s->conn->EndpointForNodeKey(peer.priv.Public())->BestAddr();
    EXPECT_EQ(q.addr.ap, server_->Addr());
    EXPECT_EQ(q.wire_mtu, 1360u);
    EXPECT_EQ(q.relay_server_disco, server_->DiscoPublic());
  }
  const int64_t forwarded = server_->Forwarded();
  ASSERT_TRUE(Deliver(a_, b_, "through the peer relay"));
  ASSERT_TRUE(Deliver(b_, a_, "and back"));
  EXPECT_GT(server_->Forwarded(), forwarded);
  for (Side* s : {&a_, &b_}) {
    // A send is counted once it returns, which can be after the packet has
    // arrived: "and back" may be b's first send through the peer relay.
    EXPECT_TRUE(Eventually([&] { return s->conn->metrics().outbound_packets.peer_relay_ipv4.load() > 0; }))
        << (s == &a_ ? "a" : "b") << " sent nothing through the peer relay";
    EXPECT_GT(s->conn->metrics().inbound_packets.peer_relay_ipv4.load(), 0);
  }
}

// The servers of the manager as node addresses: the own node's and a known
// peer's; none before any filter grants the capability.
TEST_F(PeerRelayTest, PeerRelaysNamesServersByNodeAddress) {
  server_->Close();
  EXPECT_TRUE(a_.conn->PeerRelays().empty());
  a_.conn->SetFilter(SelfRelayFilter());
  EXPECT_EQ(a_.conn->PeerRelays(), std::set{netip::MustParseAddr("100.64.0.1")});
  b_.conn->SetFilter(RelayFilter("100.64.0.1", "100.64.0.2"));
  EXPECT_EQ(b_.conn->PeerRelays(), std::set{netip::MustParseAddr("100.64.0.1")});

  // Self-node attributes that switch the peer-relay client off.
  for (const char* cap : {"disable-relay-client", "only-tcp-443"}) {
    SCOPED_TRACE(cap);
    corvcfg::Node self = *a_.View();
    self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap(cap), {}}};
    const corvcfg::NodeView self_view(std::move(self)), peer = b_.View();
    a_.conn->SetNetworkMap(self_view, std::span(&peer, 1));
    EXPECT_TRUE(Eventually([&] { return a_.conn->PeerRelays().empty(); }));
    a_.conn->SetFilter(SelfRelayFilter());
    EXPECT_TRUE(a_.conn->PeerRelays().empty()) << "a filter does not switch it back on";
    a_.conn->SetNetworkMap(a_.View(), std::span(&peer, 1));
    EXPECT_EQ(a_.conn->PeerRelays(), std::set{netip::MustParseAddr("100.64.0.1")});
  }
}

// Closing the sockets while an allocation waits for an answer that never
// comes ends its work; the sanitizer builds check nothing is touched after.
TEST_F(PeerRelayTest, CloseWithAllocationOutstanding) {
  server_->Close();
  for (Side* s : {&a_, &b_}) {
    const Side& peer = s == &a_ ? b_ : a_;
    ASSERT_TRUE(s->conn->SendToRelay(1, peer.priv.Public(), std::vector<uint8_t>{0}, false).ok());
  }
  ASSERT_TRUE(Deliver(a_, b_, "over zuzu"));
  const int64_t before = Client().disco_local_alloc_udp_relay_endpoint_request->Value();
  a_.conn->SetFilter(SelfRelayFilter());
  ASSERT_TRUE(Eventually([&] {
    (void)Deliver(a_, b_, "ask for a peer relay");
    return Client().disco_local_alloc_udp_relay_endpoint_request->Value() > before;
  }));
  for (Side* s : {&a_, &b_}) EXPECT_FALSE(s->conn->Close());
}

// The datagrams that reached the server decode with scapy's Geneve layer:
// disco in 0x7A11, WireGuard in 0x7A12, the control bit on binds and
// answers only.
constexpr const char* kDecodeGeneve = R"PY(
import sys, logging
logging.getLogger("scapy").setLevel(logging.ERROR)
from scapy.contrib.geneve import GENEVE
for line in sys.stdin:
    kind, data = line.split()
    g = GENEVE(bytes.fromhex(data))
    print(kind, "%04x" % g.proto, g.oam, g.vni)
)PY";

TEST_F(PeerRelayTest, CapturedDatagramsDecodeAsGeneve) {
  constexpr const char* kPython = "/usr/bin/python3";
  ASSERT_EQ(std::system((std::string(kPython) + " -c 'import scapy.contrib.geneve' >/dev/null 2>&1").c_str()), 0)
      << "python3-scapy is missing: run scripts/setup";
  ASSERT_NO_FATAL_FAILURE(EstablishPeerRelay());
  ASSERT_TRUE(Deliver(b_, a_, "wireguard through the peer relay"));

  const basetest::TempDir tmp("peer-relay-scapy");
  const std::string dir = tmp.str(), py = dir + "/decode.py", in = dir + "/in", out = dir + "/out";
  std::ofstream(py) << kDecodeGeneve;
  {
    std::ofstream is(in);
    for (const auto& d : server_->Received()) {
      std::string hex;
      for (uint8_t b : d.bytes) hex += Sprintf("%02x", b);
      is << d.kind << " " << hex << "\n";
    }
  }
  ASSERT_EQ(std::system((std::string(kPython) + " " + py + " <" + in + " >" + out).c_str()), 0);
  std::map<std::string, int> seen;
  std::ifstream os(out);
  for (std::string kind, proto; os >> kind >> proto;) {
    int control = 0;
    uint32_t vni = 0;
    os >> control >> vni;
    seen[kind]++;
    const bool handshake = kind == "bind" || kind == "answer";
    EXPECT_EQ(proto, kind == "wireguard" ? "7a12" : "7a11") << kind;
    EXPECT_EQ(control, handshake ? 1 : 0) << kind;
    EXPECT_NE(vni, 0u) << kind;
  }
  for (const char* kind : {"bind", "answer", "disco", "wireguard"}) EXPECT_GT(seen[kind], 0) << kind;
}

}  // namespace
}  // namespace halvern::magicsock
