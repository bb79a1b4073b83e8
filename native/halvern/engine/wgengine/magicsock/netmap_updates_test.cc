/*
 * Drives a real Conn through full maps, single upserts, deltas and removals, then checks what its
 * endpoint lookups, status and log lines show. The fixture replaces two of the Conn's outlets: log
 * lines are collected in a list, and discovery runs get a scripted report instead of probing.
 * Those runs happen off the test's thread, so the list and the report share a mutex, and tests
 * wait on log lines before they look at results.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/conn_test_util.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using testutil::Node;

class NetmapUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = testutil::LoopbackOptions(bus_);
    o.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
    // Discovery runs get the scripted report, or fail without one.
    o.NATProber = [this](const Context&, const netcheck::MapPtr&,
                         const netcheck::GetReportOpts&) -> Result<netcheck::ReportPtr> {
      // Read anew at each run, so a test can script its report after the Conn has been built.
      MutexLock l(mu_);
      if (!report_) return Error::New("no report scripted");
      return report_;
    };
    c_ = *Conn::New(std::move(o));
    c_->SetDebugLoggingEnabled(true);
  }
  // The callbacks given to the Conn use mu_, lines_ and report_, which are declared after c_ and
  // so destroyed before it. Closing here ends its work while they still exist. A test that closes
  // the Conn itself makes this a second Close.
  void TearDown() override { c_->Close(); }
  std::vector<std::string> Lines(std::string_view prefix) {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test that does not scan the line.
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }

  // Waits for a discovery run to start and end; the bound only ends a
  // failing run.
  void WaitForRun(std::string_view why, size_t nth = 1) {
    const std::string line = Sprintf("[v1] magicsock: starting endpoint update (%s)", why);
    for (int i = 0; i < 2000 && (Lines(line).size() < nth || c_->EndpointUpdateActiveForTesting()); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exact count, so an extra run fails as well as a missing one. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(Lines(line).size(), nth);
    ASSERT_FALSE(c_->EndpointUpdateActiveForTesting());
  }
  ipnstate::PeerStatus SelfStatus() {
    ipnstate::StatusBuilder sb;
    c_->UpdateStatus(sb);
    // Copied out while the builder still exists, so the result does not depend on it.
    return *sb.Status()->Self;
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<Conn> c_;
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
  netcheck::ReportPtr report_ HV_GUARDED_BY(mu_);
};

TEST_F(NetmapUpdatesTest, UpsertAndRemovePeer) {
  auto a = key::NewNode().Public(), a2 = key::NewNode().Public();
  c_->UpsertPeer(Node(0, a, true));
  EXPECT_FALSE(c_->EndpointForNodeKey(a)) << "node ID 0 never enters the map";
  c_->UpsertPeer(Node(1, a, true));
  auto ep = c_->EndpointForNodeKey(a);
  ASSERT_TRUE(ep);
  c_->UpsertPeer(Node(1, a, true));
  EXPECT_EQ(c_->EndpointForNodeKey(a), ep) << "the same peer is updated in place";
  c_->UpsertPeer(Node(1, a2, true));
  EXPECT_FALSE(c_->EndpointForNodeKey(a)) << "a new key for the ID replaces the endpoint";
  EXPECT_TRUE(c_->EndpointForNodeKey(a2));
  c_->UpsertPeer(Node(1, a2, false));
  EXPECT_FALSE(c_->EndpointForNodeKey(a2)) << "losing the disco key loses the endpoint";
  c_->UpsertPeer(Node(1, a2, true));
  ASSERT_TRUE(c_->EndpointForNodeKey(a2)) << "and a key again makes a new one";

  c_->RemovePeer(corvcfg::NodeID(7));  // unknown: nothing happens
  EXPECT_TRUE(c_->EndpointForNodeKey(a2));
  c_->RemovePeer(corvcfg::NodeID(1));
  EXPECT_FALSE(c_->EndpointForNodeKey(a2));

  // An upsert keeps the full map's view of its peers: the next identical
  // full map changes nothing.
  std::vector<corvcfg::NodeView> peers = {Node(2, a, true)};
  c_->UpsertPeer(peers[0]);
  // The upsert above already gave the Conn this very peer set, so the full map has nothing to
  // change. No other full map is set in this test, hence the count of zero lines.
  c_->SetNetworkMap({}, peers);
  EXPECT_EQ(Lines("[v1] magicsock: got updated network map").size(), 0u);

  c_->Close();
  // The removal above already cleared a2, so finding an endpoint for it could only come from this
  // upsert.
  c_->UpsertPeer(Node(3, a2, true));
  EXPECT_FALSE(c_->EndpointForNodeKey(a2)) << "closed: no effect";
}

TEST_F(NetmapUpdatesTest, CachedMapsNewContactAndIdenticalMaps) {
  corvcfg::Node self_node;
  self_node.ID = 100;
  self_node.Key = key::NewNode().Public();
  const corvcfg::NodeView self(std::move(self_node));
  std::vector<corvcfg::NodeView> peers = {Node(1, key::NewNode().Public(), true)};

  c_->SetNetworkMapCached(self, peers);
  EXPECT_TRUE(c_->UsingCachedNetmap());
  EXPECT_EQ(Client().netmap_num_peers->Value(), 1);
  // Same self and peers, now live: the cached flag must change even though the peer set does not.
  c_->SetNetworkMap(self, peers);
  EXPECT_FALSE(c_->UsingCachedNetmap());
  EXPECT_EQ(Lines("[v1] magicsock: got updated network map; 1 peers").size(), 1u) << "the second map is identical";
  auto contact = Lines("magicsock: new contact: control-netmap usec=");
  // The second map found a self node already in place, so only the first one logged contact, and
  // that one was cached.
  ASSERT_EQ(contact.size(), 1u);
  EXPECT_NE(contact[0].find(" cached=true"), std::string::npos) << contact[0];

  // A map without a self node restarts the wait for contact.
  c_->SetNetworkMap({}, peers);
  c_->SetNetworkMap(self, peers);
  EXPECT_EQ(Lines("magicsock: new contact: control-netmap usec=").size(), 2u);

  // Sets the flag again, so the empty delta has something to clear.
  c_->SetNetworkMapCached(self, peers);
  std::vector<netmap::NodeMutation> none;
  c_->UpdateNetmapDelta(none);
  EXPECT_FALSE(c_->UsingCachedNetmap()) << "any delta means the map is live";
}

TEST_F(NetmapUpdatesTest, DeltaChangesKnownNodesOnly) {
  auto a = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, a, true)};
  c_->SetNetworkMap({}, peers);
  const auto e1 = netip::MustParseAddrPort("192.0.2.1:41641"), e2 = netip::MustParseAddrPort("192.0.2.2:41641");
  // The unknown node 9 comes first and an online change sits in the middle, so the test also shows
  // that neither keeps the later mutations from being applied.
  std::vector<netmap::NodeMutation> muts = {
      netmap::NodeMutationEndpoints{corvcfg::NodeID(9), wire::List<netip::AddrPort>{e1}},
      netmap::NodeMutationEndpoints{corvcfg::NodeID(1), wire::List<netip::AddrPort>{e1, e2}},
      netmap::NodeMutationOnline{corvcfg::NodeID(1), true},
      netmap::NodeMutationZUZUHome{corvcfg::NodeID(1), corvcfg::ZUZURegionID(3)},
  };
  c_->UpdateNetmapDelta(muts);
  EXPECT_EQ(c_->EndpointForNodeKey(a)->Candidates(), (std::vector<netip::AddrPort>{e1, e2}));
  // The ZUZU address carries the region number as its port, so home region 3 reads as port 3.
  EXPECT_EQ(c_->EndpointForNodeKey(a)->ZUZUAddr().port(), 3);
  // A new list replaces the old one instead of adding to it: after {e1, e2}, sending {e2} leaves
  // e2 alone.
  muts = {netmap::NodeMutationEndpoints{corvcfg::NodeID(1), wire::List<netip::AddrPort>{e2}}};
  c_->UpdateNetmapDelta(muts);
  EXPECT_EQ(c_->EndpointForNodeKey(a)->Candidates(), (std::vector<netip::AddrPort>{e2}));
}

TEST_F(NetmapUpdatesTest, ExpiredPeerGetsNothingSent) {
  auto a = key::NewNode().Public();
  corvcfg::Node n = *Node(1, a, true);
  n.Expired = true;
  c_->UpsertPeer(corvcfg::NodeView(n));
  // With a usable path in place, the error below can come only from the expired key; the second
  // Send, with the flag cleared, uses the same setup and returns no error.
  c_->SetBestAddrForTesting(a, EpAddr{netip::MustParseAddrPort("127.0.0.1:9"), {}});
  std::vector<uint8_t> buf(8 + 32);
  std::span<const uint8_t> bufs[] = {buf};
  EXPECT_EQ(c_->Send(bufs, *c_->EndpointForNodeKey(a), 8).Message(), "peer's node key has expired");
  n.Expired = false;
  c_->UpsertPeer(corvcfg::NodeView(n));
  EXPECT_FALSE(c_->Send(bufs, *c_->EndpointForNodeKey(a), 8));
}

TEST_F(NetmapUpdatesTest, StatusShowsSelfAndPeersWhenWanted) {
  auto a = key::NewNode().Public(), b = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, a, true), Node(2, b, true, "100.64.0.10/32")};
  c_->SetNetworkMap({}, peers);
  const EpAddr best{netip::MustParseAddrPort("127.0.0.1:9"), {}};
  c_->SetBestAddrForTesting(a, best);
  std::vector<uint8_t> buf(8 + 32);
  std::span<const uint8_t> bufs[] = {buf};
  const Time before = Time::Now();
  ASSERT_FALSE(c_->Send(bufs, *c_->EndpointForNodeKey(a), 8));

  ipnstate::StatusBuilder self_only;
  c_->UpdateStatus(self_only);
  auto st = self_only.Status();
  EXPECT_TRUE(st->Self);
  // A missing peer map and an empty one both count as no peers reported.
  EXPECT_TRUE(!st->Peer || st->Peer->empty());

  ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  c_->UpdateStatus(sb);
  st = sb.Status();
  ASSERT_TRUE(st->Peer);
  ASSERT_EQ(st->Peer->size(), 2u);
  const ipnstate::PeerStatus& pa = *st->Peer->at(a);
  EXPECT_TRUE(pa.InMagicSock);
  EXPECT_TRUE(pa.Active);
  EXPECT_EQ(pa.CurAddr, "127.0.0.1:9");
  // Allows the write stamp to lie up to one second before the test's own reading: with before at
  // 10 s, a stamp of 9 s passes and 8.9 s fails.
  EXPECT_FALSE(pa.LastWrite.Before(before.Add(-kSecond)));
  const ipnstate::PeerStatus& pb = *st->Peer->at(b);
  EXPECT_TRUE(pb.InMagicSock);
  EXPECT_FALSE(pb.Active) << "never sent to";
  EXPECT_TRUE(pb.CurAddr.empty());
}

TEST_F(NetmapUpdatesTest, SelfStatusHasOwnEndpointsAndHomeRelay) {
  auto relays = std::make_shared<corvcfg::ZUZUMap>();
  for (int id : {1, 2}) {
    corvcfg::ZUZURegion r;
    r.RegionID = corvcfg::ZUZURegionID(id);
    r.RegionCode = Sprintf("r%d", id);
    relays->Regions.emplace()[r.RegionID] = std::move(r);
  }
  c_->SetZUZUMap(relays, false);
  ipnstate::PeerStatus self = SelfStatus();
  EXPECT_TRUE(!self.Addrs || self.Addrs->empty());
  EXPECT_EQ(self.Relay, "") << "no home yet";

  netcheck::Report r;
  r.IPv4 = r.UDP = true;
  r.PreferredZUZU = corvcfg::ZUZURegionID(2);
  r.GlobalV4 = netip::MustParseAddrPort("203.0.113.7:41641");
  r.GlobalV4Counters[r.GlobalV4] = 2;
  {
    // The report has to be in place before ReSTUN, since the run it starts picks it up from
    // another thread.
    MutexLock l(mu_);
    report_ = std::make_shared<netcheck::Report>(r);
  }
  c_->ReSTUN("status");
  WaitForRun("status");
  ASSERT_EQ(c_->HomeZUZU(), 2);

  self = SelfStatus();
  std::vector<std::string> want;
  // The expected list comes from the Conn itself, and only its first entry is pinned to the
  // scripted global address. The status must then match the whole list, order included.
  for (const corvcfg::Endpoint& e : c_->LastEndpoints()) want.push_back(e.Addr.String());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want[0], "203.0.113.7:41641");
  ASSERT_TRUE(self.Addrs);
  EXPECT_EQ(*self.Addrs, want) << "every own endpoint, in order";
  EXPECT_EQ(self.Relay, "r2");
}

TEST_F(NetmapUpdatesTest, FirstPeersRequestDiscovery) {
  auto a = key::NewNode().Public();
  std::vector<corvcfg::NodeView> peers = {Node(1, a, true)};
  // Without a private key, gaining the first peers starts no discovery run, so the key has to be
  // set before the map.
  c_->SetPrivateKey(key::NewNode());
  // The key's own run comes first, so later ones are not coalesced into it.
  for (int i = 0; i < 2000 && Lines("[v1] magicsock: starting endpoint update").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Expects no run for this reason yet, and lets the key's own run finish first.
  WaitForRun("non-zero-peers", 0);

  c_->SetNetworkMap({}, peers);
  WaitForRun("non-zero-peers", 1);
  // Removing the only peer empties the map, so the upsert after it is again a step from none to
  // some and asks for a second run.
  c_->RemovePeer(corvcfg::NodeID(1));
  c_->UpsertPeer(peers[0]);
  WaitForRun("non-zero-peers", 2);
}

}  // namespace
}  // namespace halvern::magicsock
