// File: wgengine/magicsock/relay_manager_test.cc
//
// The relay manager against a scripted socket: the test plays the relay
// server and the peer, answering what the manager sends.
#include "wgengine/magicsock/relay_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "corvcfg/zuzu.h"
#include "qvtime/fake_clock.h"
#include "wgengine/magicsock/disco_test_util.h"

namespace halvern::magicsock {
namespace {

using testing::Eventually;
using testing::LogSink;

struct Sent {
  EpAddr dst;
  key::NodePublic dst_key;
  key::DiscoPublic dst_disco;
  disco::Message msg;
};

class FakeHost final : public RelayHost {
 public:
  key::NodePublic RelayHostNodeKey() const override { return node.Public(); }
  key::DiscoPublic RelayHostDiscoPublic() const override { return disco.Public(); }
  key::DiscoShared RelayHostDiscoShared(const key::DiscoPublic& peer) const override { return disco.Shared(peer); }
  void RelayHostSendDisco(const EpAddr& dst, const key::NodePublic& k, const key::DiscoPublic& d,
                          const disco::Message& m) override {
    MutexLock l(mu_);
    sent_.push_back({dst, k, d, m});
  }
  void RelayHostSendAllocRequest(const EpAddr& dst, const key::NodePublic& k, const key::DiscoPublic& d,
                                 const disco::AllocateUDPRelayEndpointRequest& m) override {
    RelayHostSendDisco(dst, k, d, m);
  }
  bool RelayHostDebug() const override { return true; }

  // The messages of type T sent so far.
  template <typename T>
  std::vector<std::pair<Sent, T>> All() const {
    MutexLock l(mu_);
    std::vector<std::pair<Sent, T>> out;
    for (const Sent& s : sent_) {
      if (const T* m = std::get_if<T>(&s.msg)) out.emplace_back(s, *m);
    }
    return out;
  }
  // Waits for the n-th (from 1) message of type T.
  template <typename T>
  std::pair<Sent, T> Await(size_t n = 1) const {
    EXPECT_TRUE(Eventually([&] { return All<T>().size() >= n; })) << "no message number " << n;
    auto all = All<T>();
    return all.size() >= n ? all[n - 1] : std::pair<Sent, T>{};
  }

  key::NodePrivate node = key::NewNode();
  key::DiscoPrivate disco = key::NewDisco();

 private:
  mutable Mutex mu_;
  std::vector<Sent> sent_ HV_GUARDED_BY(mu_);
};

class FakePeer final : public RelayPeer {
 public:
  explicit FakePeer(key::DiscoPublic d) : disco(d) {}
  key::NodePublic RelayPeerNodeKey() const override { return node; }
  std::optional<key::DiscoPublic> RelayPeerDiscoKey() const override { return disco; }
  netip::AddrPort RelayPeerZuzuAddr() const override { return netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), 2); }
  void UDPRelayEndpointReady(const AddrQuality& p) override { ready.Send(p); }

  key::NodePublic node = key::NewNode().Public();
  key::DiscoPublic disco;
  Chan<AddrQuality> ready{8};
};

const netip::AddrPort kServerAddr = *netip::ParseAddrPort("127.0.0.1:7000");

class RelayManagerTest : public ::testing::Test {
 protected:
  RelayManagerTest() : rm_(RelayManager::New(host_, clock_, log_.Logf())) {}
  ~RelayManagerTest() override { rm_->Close(); }

  EndpointWithLastBest Wlb(const std::shared_ptr<FakePeer>& p) { return {p, {}, false}; }
  ServerEndpoint Endpoint(uint64_t lamport, uint32_t vni) const {
    ServerEndpoint se;
    se.ServerDisco = server_disco_.Public();
    se.ClientDisco = {host_->disco.Public(), peer_->disco};
    se.LamportID = lamport;
    se.VNI = vni;
    se.BindLifetime = 10 * kSecond;
    se.SteadyStateLifetime = 5 * kMinute;
    se.AddrPorts = {kServerAddr};
    return se;
  }
  void Respond(uint32_t gen, const ServerEndpoint& se) {
    rm_->HandleRxDiscoMsg(disco::AllocateUDPRelayEndpointResponse{gen, se}, server_.node_key, server_.disco_key,
                          EpAddr{});
  }
  EpAddr FromServer(uint32_t vni) const {
    packet::VirtualNetworkID v;
    v.Set(vni);
    return EpAddr{kServerAddr, v};
  }
  void Challenge(uint32_t vni, const key::DiscoPublic& remote, uint8_t fill, const EpAddr& from) {
    disco::BindUDPRelayEndpointChallenge c;
    c.VNI = vni;
    c.RemoteKey = remote;
    c.Challenge.fill(fill);
    rm_->HandleRxDiscoMsg(c, key::NodePublic(), server_disco_.Public(), from);
  }
  CandidatePeerRelay Server(uint16_t region) {
    return {key::NewNode().Public(), server_disco_.Public(), region};
  }

  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  LogSink log_;
  std::shared_ptr<RelayManager> rm_;
  key::DiscoPrivate server_disco_ = key::NewDisco();
  CandidatePeerRelay server_ = Server(9);
  std::shared_ptr<FakePeer> peer_ = std::make_shared<FakePeer>(key::NewDisco().Public());
};

// Allocation, call-me-maybe-via, bind, challenge, answer, ping and pong end
// in a path with the server's address, the VNI and the relay wire MTU.
TEST_F(RelayManagerTest, AllocationAndHandshakeYieldPath) {
  rm_->HandleRelayServersSet({server_});
  EXPECT_EQ(rm_->GetServers().size(), 1u);  // the one loop handled the set before this
  EXPECT_TRUE(rm_->HasPeerRelayServers());
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));

  auto [req_to, req] = host_->Await<disco::AllocateUDPRelayEndpointRequest>();
  EXPECT_EQ(req_to.dst.ap, netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), 9));
  EXPECT_FALSE(req_to.dst.vni.IsSet());
  EXPECT_EQ(req_to.dst_key, server_.node_key);
  const auto pair = key::NewSortedPairOfDiscoPublic(host_->disco.Public(), peer_->disco);
  EXPECT_EQ(req.ClientDisco[0], pair.first());
  EXPECT_EQ(req.ClientDisco[1], pair.second());
  EXPECT_EQ(req.Generation, 1u);

  const ServerEndpoint se = Endpoint(1, 0x123456);
  Respond(req.Generation, se);

  auto [cmmv_to, cmmv] = host_->Await<disco::CallMeMaybeVia>();
  EXPECT_EQ(cmmv_to.dst.ap, peer_->RelayPeerZuzuAddr());
  EXPECT_EQ(cmmv_to.dst_key, peer_->node);
  EXPECT_EQ(cmmv_to.dst_disco, peer_->disco);
  EXPECT_EQ(static_cast<const disco::UDPRelayEndpoint&>(cmmv), se);

  auto [bind_to, bind] = host_->Await<disco::BindUDPRelayEndpoint>();
  EXPECT_EQ(bind_to.dst, FromServer(se.VNI));
  EXPECT_EQ(bind_to.dst_disco, se.ServerDisco);
  EXPECT_TRUE(bind_to.dst_key.IsZero());
  EXPECT_EQ(bind.VNI, se.VNI);
  EXPECT_EQ(bind.RemoteKey, peer_->disco);
  EXPECT_NE(bind.Generation, 0u);
  ASSERT_TRUE(rm_->DiscoInfoFor(se.ServerDisco));
  EXPECT_FALSE(rm_->DiscoInfoFor(peer_->disco));

  // A peer ping before the answer is answered by the manager but gets no
  // ping of the handshake.
  disco::Ping early{{1}, peer_->node, 0};
  rm_->HandleRxDiscoMsg(early, key::NodePublic(), peer_->disco, FromServer(se.VNI));
  auto [pong_to, pong] = host_->Await<disco::Pong>();
  EXPECT_EQ(pong_to.dst, FromServer(se.VNI));
  EXPECT_EQ(pong.TxID, early.TxID);

  Challenge(se.VNI, peer_->disco, 7, FromServer(se.VNI));
  auto [answer_to, answer] = host_->Await<disco::BindUDPRelayEndpointAnswer>();
  EXPECT_EQ(answer_to.dst_disco, se.ServerDisco);
  EXPECT_EQ(answer.Challenge[0], 7);
  EXPECT_EQ(answer.Generation, bind.Generation);
  auto [ping_to, ping] = host_->Await<disco::Ping>();
  EXPECT_EQ(ping_to.dst, FromServer(se.VNI));
  EXPECT_EQ(ping_to.dst_disco, peer_->disco);
  EXPECT_EQ(ping.NodeKey, host_->node.Public());
  EXPECT_EQ(host_->All<disco::Ping>().size(), 1u);

  rm_->HandleRxDiscoMsg(disco::Pong{ping.TxID, kServerAddr}, key::NodePublic(), peer_->disco, FromServer(se.VNI));
  AddrQuality path = peer_->ready.Recv();
  EXPECT_EQ(path.addr, FromServer(se.VNI));
  EXPECT_EQ(path.relay_server_disco, se.ServerDisco);
  EXPECT_EQ(path.wire_mtu, 1360u);
  EXPECT_FALSE(rm_->DiscoInfoFor(se.ServerDisco));
}

// Before a challenge routed a source to the handshake, its pongs are
// dropped; a second challenge (from any address) and one naming another
// remote key are not answered.
TEST_F(RelayManagerTest, ChallengeRouting) {
  disco::CallMeMaybeVia via;
  static_cast<disco::UDPRelayEndpoint&>(via) = Endpoint(1, 5);
  rm_->HandleCallMeMaybeVia(Wlb(peer_), via);
  host_->Await<disco::BindUDPRelayEndpoint>();
  EXPECT_TRUE(host_->All<disco::CallMeMaybeVia>().empty());  // the peer told us

  Challenge(5, key::NewDisco().Public(), 1, FromServer(5));  // wrong remote key: ignored by the handshake
  EpAddr other = FromServer(5);
  other.ap = *netip::ParseAddrPort("127.0.0.2:7000");
  Challenge(5, peer_->disco, 2, other);  // the loop already routed a challenge to this work
  disco::Ping peer_ping{{3}, peer_->node, 0};
  rm_->HandleRxDiscoMsg(peer_ping, key::NodePublic(), peer_->disco, FromServer(5));
  host_->Await<disco::Pong>();
  EXPECT_TRUE(host_->All<disco::BindUDPRelayEndpointAnswer>().empty());
  EXPECT_TRUE(host_->All<disco::Ping>().empty());
}

// The retry goes out 3 s after the request, no third follows, and the work
// gives up at 10 s, after which a new discovery starts a new generation.
TEST_F(RelayManagerTest, AllocationRetriesOnceAndGivesUp) {
  rm_->HandleRelayServersSet({server_});
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  host_->Await<disco::AllocateUDPRelayEndpointRequest>(1);
  clock_->Advance(3 * kSecond - kMillisecond);
  clock_->Advance(kMillisecond);
  auto [_, retry] = host_->Await<disco::AllocateUDPRelayEndpointRequest>(2);
  EXPECT_EQ(retry.Generation, 1u);
  clock_->Advance(7 * kSecond);
  ASSERT_TRUE(log_.Eventually("alloc request timed out"));
  EXPECT_EQ(host_->All<disco::AllocateUDPRelayEndpointRequest>().size(), 2u);
  // Discovery is ignored until the loop has removed the finished work.
  ASSERT_TRUE(Eventually([&] {
    rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
    return host_->All<disco::AllocateUDPRelayEndpointRequest>().size() == 3;
  }));
  EXPECT_EQ(host_->All<disco::AllocateUDPRelayEndpointRequest>()[2].second.Generation, 2u);
}

// A response of another generation is ignored and the work keeps waiting.
TEST_F(RelayManagerTest, StaleGenerationIgnored) {
  rm_->HandleRelayServersSet({server_});
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  auto [_, req] = host_->Await<disco::AllocateUDPRelayEndpointRequest>();
  Respond(req.Generation + 1, Endpoint(1, 99));
  Respond(req.Generation, Endpoint(1, 7));
  auto [bind_to, bind] = host_->Await<disco::BindUDPRelayEndpoint>();
  EXPECT_EQ(bind.VNI, 7u);
  EXPECT_EQ(host_->All<disco::BindUDPRelayEndpoint>().size(), 1u);
}

// An endpoint of the same server with an equal or lower Lamport ID is
// ignored; a higher one replaces the running handshake.
TEST_F(RelayManagerTest, LamportReplacement) {
  auto announce = [&](uint64_t lamport) {
    disco::CallMeMaybeVia via;
    static_cast<disco::UDPRelayEndpoint&>(via) = Endpoint(lamport, 5);
    rm_->HandleCallMeMaybeVia(Wlb(peer_), via);
  };
  announce(5);
  auto [_, first] = host_->Await<disco::BindUDPRelayEndpoint>(1);
  announce(5);
  announce(4);
  announce(6);
  auto [__, second] = host_->Await<disco::BindUDPRelayEndpoint>(2);
  EXPECT_NE(second.Generation, first.Generation);
  EXPECT_TRUE(log_.Eventually("handshake canceled"));
  EXPECT_EQ(host_->All<disco::BindUDPRelayEndpoint>().size(), 2u);
}

// Two peers whose disco keys coincide cannot share an allocation on one
// server.
TEST_F(RelayManagerTest, DiscoKeyCollisionRefused) {
  rm_->HandleRelayServersSet({server_});
  auto twin = std::make_shared<FakePeer>(peer_->disco);
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(twin));
  EXPECT_TRUE(log_.Eventually("[unexpected] magicsock: relayManager: suspected disco key collision on server"));
  host_->Await<disco::AllocateUDPRelayEndpointRequest>();
  EXPECT_EQ(host_->All<disco::AllocateUDPRelayEndpointRequest>().size(), 1u);
}

// The handshake generation skips 0 when it wraps.
TEST_F(RelayManagerTest, HandshakeGenerationWrapsToOne) {
  rm_->SetHandshakeGenerationForTesting(0xFFFFFFFF);
  disco::CallMeMaybeVia via;
  static_cast<disco::UDPRelayEndpoint&>(via) = Endpoint(1, 5);
  rm_->HandleCallMeMaybeVia(Wlb(peer_), via);
  EXPECT_EQ(host_->Await<disco::BindUDPRelayEndpoint>().second.Generation, 1u);
}

// No handshake for the path already trusted as best; a zero server key is
// refused.
TEST_F(RelayManagerTest, EndpointsThatStartNoHandshake) {
  disco::CallMeMaybeVia zero;
  static_cast<disco::UDPRelayEndpoint&>(zero) = Endpoint(1, 5);
  zero.ServerDisco = key::DiscoPublic();
  rm_->HandleCallMeMaybeVia(Wlb(peer_), zero);
  EXPECT_TRUE(log_.Eventually("magicsock: relayManager: ignoring relay server endpoint with zero ServerDisco"));

  EndpointWithLastBest wlb{peer_, {FromServer(5), kMillisecond, 1360, server_disco_.Public()}, true};
  disco::CallMeMaybeVia same;
  static_cast<disco::UDPRelayEndpoint&>(same) = Endpoint(1, 5);
  rm_->HandleCallMeMaybeVia(wlb, same);
  // Handled in order by the one loop: had the trusted one started a
  // handshake, this one would carry generation 2.
  same.LamportID = 2;
  same.VNI = 6;
  rm_->HandleCallMeMaybeVia(wlb, same);
  auto bind = host_->Await<disco::BindUDPRelayEndpoint>().second;
  EXPECT_EQ(bind.VNI, 6u);
  EXPECT_EQ(bind.Generation, 1u);
}

// Server-set changes; each input starts a loop that ends again.
TEST_F(RelayManagerTest, ServerSet) {
  const CandidatePeerRelay a = Server(1), b = Server(2);
  rm_->HandleRelayServersSet({a, b});
  rm_->HandleZUZUHomeChange(a.node_key, 4);
  rm_->HandleRelayServerRemove(b.node_key);
  CandidatePeerRelay a4 = a;
  a4.zuzu_home_region_id = 4;
  EXPECT_EQ(rm_->GetServers(), std::set<CandidatePeerRelay>{a4});
  rm_->HandleRelayServersSet({});
  EXPECT_TRUE(rm_->GetServers().empty());
  EXPECT_FALSE(rm_->HasPeerRelayServers());
  // With no servers a discovery creates nothing.
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  rm_->HandleRelayServerUpsert(b);
  EXPECT_EQ(rm_->GetServers(), std::set<CandidatePeerRelay>{b});
  EXPECT_TRUE(host_->All<disco::AllocateUDPRelayEndpointRequest>().empty());
}

// StopWork right after an allocation succeeded still tells the peer, then
// cancels the handshake it started.
TEST_F(RelayManagerTest, StopWorkAfterAllocation) {
  rm_->HandleRelayServersSet({server_});
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  auto [_, req] = host_->Await<disco::AllocateUDPRelayEndpointRequest>();
  Respond(req.Generation, Endpoint(1, 5));
  rm_->StopWork(peer_);
  host_->Await<disco::CallMeMaybeVia>();
  EXPECT_TRUE(log_.Eventually("handshake canceled"));
}

// Close with an allocation and a handshake outstanding ends every task; later
// inputs return at once.
TEST_F(RelayManagerTest, CloseWithWorkOutstanding) {
  const CandidatePeerRelay other = Server(3);
  rm_->HandleRelayServersSet({server_, other});
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  host_->Await<disco::AllocateUDPRelayEndpointRequest>(2);
  auto reqs = host_->All<disco::AllocateUDPRelayEndpointRequest>();
  for (const auto& [to, req] : reqs) {
    if (to.dst_key == server_.node_key) Respond(req.Generation, Endpoint(1, 5));
  }
  host_->Await<disco::BindUDPRelayEndpoint>();
  rm_->Close();
  EXPECT_FALSE(rm_->DiscoInfoFor(server_disco_.Public()));
  rm_->StartUDPRelayPathDiscoveryFor(Wlb(peer_));
  EXPECT_TRUE(rm_->GetServers().empty());
}

}  // namespace
}  // namespace halvern::magicsock
