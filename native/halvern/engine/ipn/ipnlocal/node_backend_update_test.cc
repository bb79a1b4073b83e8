/*
 * Drives a nodeBackend through full network maps and incremental deltas, and checks that its
 * lookup indexes, its route manager and the change sets it returns stay in step. Most tests seed
 * the backend with Start, then feed it an edited copy of a peer through SetNetMap or
 * UpdateNetmapDelta. They compare two things: the returned changes, and what lookups by address,
 * key, name and stable ID answer afterwards. Node numbers tie it all together, since node 2
 * carries TestNodeKey(2) and stable ID "stable-2".
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/node_backend_test_util.h"

namespace halvern::ipnlocal {
namespace {

using routemanager::PeersWithRouteChanges;
using testing::TestNetMap;
using testing::TestNode;
using testing::TestNodeKey;
using testing::TestPrefixes;

// GoogleTest builds a new fixture for each test, so every test begins with a backend that has no
// map, no peers and an empty log.
class NodeBackendUpdateTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals, such as subscriptions, are gone. The backend is destroyed
  // before the bus is closed, so its destructor still finds the bus open.
  void TearDown() override {
    nb_.reset();
    bus_->Close();
  }

  static corvcfg::Node Self() { return TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"}); }
  // Has both an IPv4 and an IPv6 address plus one routed subnet, so expected allowed IPs for it
  // hold three prefixes when routes are accepted. Each call returns a fresh record that a test may
  // edit freely.
  static corvcfg::Node Alpha() {
    return TestNode(2, "alpha.corp.example.net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}, {"10.2.0.0/16"});
  }
  static corvcfg::Node Beta() { return TestNode(3, "beta.corp.example.net.", {"100.64.0.3/32"}); }

  // The stored map's peers plus a route-accepting route manager.
  void Start(std::vector<corvcfg::Node> peers) {
    // Preferences go in before the map, and both results are dropped, so the changes a test looks
    // at later come from its own calls and not from the seeding.
    nb_->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
    nb_->SetNetMap(TestNetMap(Self(), std::move(peers)));
  }

  // Takes the node by value and moves that copy into the view, so the caller's variable stays
  // usable, as when alpha3 is derived from alpha2 after alpha2 was sent.
  static netmap::NodeMutation Upsert(corvcfg::Node n) { return netmap::NodeMutationUpsert{corvcfg::NodeView(std::move(n))}; }

  testing::LogLines logs_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  // Declared last because its initializer uses logs_ and bus_, and members are initialized in
  // declaration order.
  std::unique_ptr<nodeBackend> nb_ = std::make_unique<nodeBackend>(Background(), logs_.Logf(), bus_);
};

TEST_F(NodeBackendUpdateTest, NoMapAfterPeersEmptiesEverything) {
  // Subscribes before the first SetNetMap, otherwise the event for the valid relay map could be
  // missed and the loop at the end would see the wrong sequence.
  auto events = eventbus::Subscribe<corvcfg::ZUZUMapView>(bus_->Client("watcher"));
  auto nm = TestNetMap(Self(), {Alpha(), Beta()});
  nm->ZUZUMap = std::make_shared<corvcfg::ZUZUMap>();
  nm->UserProfiles = std::map<corvcfg::UserID, corvcfg::UserProfileView>{
      {corvcfg::UserID(7), corvcfg::UserProfileView(corvcfg::UserProfile{corvcfg::UserID(7), "u@example", "U", "", {}})}};
  // Present but empty, so the later has_value() check tells a filter without matches from no
  // filter at all.
  nm->PacketFilter = std::vector<filtertype::Match>{};
  nb_->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
  nb_->SetNetMap(nm);
  // Proves the profile was stored, so that its absence after the null map means it was cleared.
  ASSERT_TRUE(nb_->UserByID(7).Valid());

  const auto changes = nb_->SetNetMap(nullptr);
  EXPECT_TRUE(changes.discoChanged.empty());
  // A removed peer is reported as its key with an empty prefix list.
  EXPECT_EQ(changes.routeChanges, (PeersWithRouteChanges{{TestNodeKey(2), {}}, {TestNodeKey(3), {}}}));
  EXPECT_TRUE(nb_->Peers().empty());
  EXPECT_FALSE(nb_->Self().Valid());
  EXPECT_FALSE(nb_->NodeByAddr(netip::MustParseAddr("100.64.0.2")).has_value());
  // Key 1 is the node itself: it has to leave the key index together with the peers.
  EXPECT_FALSE(nb_->NodeByKey(TestNodeKey(1)).has_value());
  EXPECT_FALSE(nb_->NodeByName("alpha").has_value());
  EXPECT_FALSE(nb_->PeerByStableID(corvcfg::StableNodeID("stable-2")).Valid());
  EXPECT_FALSE(nb_->UserByID(7).Valid());
  EXPECT_FALSE(nb_->PacketFilter().has_value());
  EXPECT_FALSE(nb_->PeerAllowedIPs(TestNodeKey(2)).has_value());
  EXPECT_EQ(nb_->netMapWithPeers(), nullptr);
  EXPECT_TRUE(nb_->osRoutes().empty());

  // One relay-map view per full update: the map's, then an empty one.
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  for (bool want_valid : {true, false}) {
    corvcfg::ZUZUMapView v;
    // Index 0 means an event arrived. The timeout context is the second choice, so a missing event
    // fails the assertion after 30 seconds instead of hanging the test.
    ASSERT_EQ(Select(Recv(events->Events(), &v), Recv(ctx.Done())), 0);
    EXPECT_EQ(v.Valid(), want_valid);
  }
  cancel();
}

// Three peers separate three cases: alpha goes from one set disco key to another, beta starts from
// the zero key, and gamma changes its node key at the same time. Only alpha may be reported.
TEST_F(NodeBackendUpdateTest, DiscoChangeBetweenNonZeroKeysIsReportedOnce) {
  auto beta = Beta();
  beta.DiscoKey = key::DiscoPublic();
  auto gamma = TestNode(4, "gamma.corp.example.net.", {"100.64.0.4/32"});
  Start({Alpha(), beta, gamma});

  auto alpha2 = Alpha();
  alpha2.DiscoKey = testing::TestDiscoKey(200);
  auto beta2 = beta;
  beta2.DiscoKey = testing::TestDiscoKey(300);  // from zero: not a change
  auto gamma2 = gamma;
  gamma2.Key = TestNodeKey(4, 1);  // new node key: not a disco change
  gamma2.DiscoKey = testing::TestDiscoKey(400);
  const auto changes = nb_->SetNetMap(TestNetMap(Self(), {alpha2, beta2, gamma2}));
  EXPECT_EQ(changes.discoChanged, std::vector<key::NodePublic>{TestNodeKey(2)});
  // A total of one shows that beta and gamma were not logged either; the next check pins the whole
  // text of alpha's line.
  EXPECT_EQ(logs_.Count("disco key changed"), 1u);
  EXPECT_EQ(logs_.Count("nodeBackend: peer " + TestNodeKey(2).ShortString() + " disco key changed from \"" +
                        Alpha().DiscoKey.String() + "\" to \"" + alpha2.DiscoKey.String() + "\""),
            1u);
  // The same map again reports nothing.
  EXPECT_TRUE(nb_->SetNetMap(TestNetMap(Self(), {alpha2, beta2, gamma2})).discoChanged.empty());
  // And an upsert reports the same change as a full map does.
  auto alpha3 = alpha2;
  alpha3.DiscoKey = testing::TestDiscoKey(201);
  const auto delta = nb_->UpdateNetmapDelta({Upsert(alpha3)});
  EXPECT_EQ(delta.discoChanged, std::unordered_set<key::NodePublic>{TestNodeKey(2)});
}

TEST_F(NodeBackendUpdateTest, UpsertOfANewPeerIndexesIt) {
  Start({Alpha()});
  // The name is given in mixed case with a trailing dot. The lookups below use lower case without
  // the dot, once in full and once as the bare first label, so the index has to normalize what it
  // stores.
  const auto delta = nb_->UpdateNetmapDelta({Upsert(TestNode(5, "Epsilon.Corp.Example.Net.", {"100.64.0.5/32"}))});
  EXPECT_TRUE(delta.handled);
  EXPECT_TRUE(delta.discoChanged.empty());
  // A new peer is reported with its complete allowed IPs.
  EXPECT_EQ(delta.routeChanges, (PeersWithRouteChanges{{TestNodeKey(5), TestPrefixes({"100.64.0.5/32"})}}));
  EXPECT_EQ(nb_->NodeByAddr(netip::MustParseAddr("100.64.0.5")), corvcfg::NodeID(5));
  EXPECT_EQ(nb_->NodeByKey(TestNodeKey(5)), corvcfg::NodeID(5));
  EXPECT_EQ(nb_->NodeByWireGuardString(TestNodeKey(5).WireGuardGoString()), corvcfg::NodeID(5));
  EXPECT_EQ(nb_->PeerByStableID(corvcfg::StableNodeID("stable-5"))->ID, corvcfg::NodeID(5));
  EXPECT_EQ(nb_->NodeByName("epsilon.corp.example.net"), corvcfg::NodeID(5));
  EXPECT_EQ(nb_->NodeByName("epsilon"), corvcfg::NodeID(5));
  // Alpha and the new peer; the node itself is not counted among the peers.
  EXPECT_EQ(nb_->Peers().size(), 2u);
}

TEST_F(NodeBackendUpdateTest, UpsertWithANewKeyDropsTheOldOne) {
  Start({Alpha()});
  auto alpha = Alpha();
  alpha.Key = TestNodeKey(2, 1);
  // The disco key changes too, but along with the node key, so it must not show up in
  // discoChanged.
  alpha.DiscoKey = testing::TestDiscoKey(99);
  const auto delta = nb_->UpdateNetmapDelta({Upsert(alpha)});
  EXPECT_TRUE(delta.discoChanged.empty());
  EXPECT_FALSE(nb_->NodeByKey(TestNodeKey(2)).has_value());
  EXPECT_FALSE(nb_->NodeByWireGuardString(TestNodeKey(2).WireGuardGoString()).has_value());
  EXPECT_EQ(nb_->NodeByKey(TestNodeKey(2, 1)), corvcfg::NodeID(2));
  // A changed node key counts as one key leaving and another arriving, although the node ID stays
  // 2: the old key gets an empty list and the new one the full, sorted list.
  EXPECT_EQ(delta.routeChanges,
            (PeersWithRouteChanges{{TestNodeKey(2), {}},
                                   {TestNodeKey(2, 1), TestPrefixes({"10.2.0.0/16", "100.64.0.2/32", "fd7a:115c:a1e0::2/128"})}}));
}

TEST_F(NodeBackendUpdateTest, RenamedPeerLeavesANameTakenOverByAnother) {
  Start({Alpha(), Beta()});
  auto beta = Beta();
  beta.Name = "alpha.corp.example.net.";  // takes alpha's name first
  auto alpha = Alpha();
  alpha.Name = "delta.corp.example.net.";
  // Order matters here. Beta claims "alpha" while node 2 is still indexed under it, then node 2 is
  // renamed. Dropping node 2's old name without checking who holds it now would delete beta's
  // fresh entry, and the lookup of "alpha" would find nothing.
  EXPECT_TRUE(nb_->UpdateNetmapDelta({Upsert(beta), Upsert(alpha)}).handled);
  EXPECT_EQ(nb_->NodeByName("alpha"), corvcfg::NodeID(3));
  EXPECT_EQ(nb_->NodeByName("alpha.corp.example.net"), corvcfg::NodeID(3));
  EXPECT_EQ(nb_->NodeByName("delta"), corvcfg::NodeID(2));
  // Nobody took over beta's old name, so it must be gone.
  EXPECT_FALSE(nb_->NodeByName("beta").has_value());
}

TEST_F(NodeBackendUpdateTest, RemovalsOfKnownAndUnknownPeers) {
  Start({Alpha(), Beta()});
  // Removing the unknown ID 99 is harmless: the batch still counts as handled and only node 2's
  // stable ID is listed as removed. A patch of an unknown node behaves differently, see
  // PatchOfAnUnknownNodeStopsTheBatchAfterCommitting.
  const auto delta = nb_->UpdateNetmapDelta({netmap::NodeMutationRemove{2}, netmap::NodeMutationRemove{99}});
  EXPECT_TRUE(delta.handled);
  EXPECT_EQ(delta.removed, std::vector<corvcfg::StableNodeID>{corvcfg::StableNodeID("stable-2")});
  EXPECT_EQ(delta.routeChanges, (PeersWithRouteChanges{{TestNodeKey(2), {}}}));
  EXPECT_FALSE(nb_->PeerByID(2).Valid());
  // Looks up alpha's second address, so dropping only the first one from the index would be
  // noticed.
  EXPECT_FALSE(nb_->NodeByAddr(netip::MustParseAddr("fd7a:115c:a1e0::2")).has_value());
  EXPECT_FALSE(nb_->NodeByName("alpha").has_value());
  EXPECT_FALSE(nb_->PeerByStableID(corvcfg::StableNodeID("stable-2")).Valid());
  EXPECT_EQ(nb_->NodeByName("beta"), corvcfg::NodeID(3));
}

TEST_F(NodeBackendUpdateTest, TwoPatchesOfOneNodeMakeOneUpdatedRecord) {
  Start({Alpha(), Beta()});
  // Keeps the old record alive, to show below that the patches went into a copy.
  const auto before = nb_->PeerByID(2);
  const std::vector<netip::AddrPort> endpoints = {netip::MustParseAddrPort("192.0.2.9:41641")};
  // Both patches must land in the same new record. If the second started again from the stored
  // record, Online would be true again once Endpoints was written.
  const auto delta = nb_->UpdateNetmapDelta({netmap::NodeMutationOnline{2, false},
                                             netmap::NodeMutationEndpoints{2, endpoints}});
  EXPECT_TRUE(delta.handled);
  EXPECT_TRUE(delta.routeChanges.empty());
  const auto after = nb_->PeerByID(2);
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->Online, false);
  EXPECT_EQ(after->Endpoints, endpoints);
  EXPECT_EQ(before->Online, true);  // the shared record is never changed
  EXPECT_EQ(nb_->NodeByAddr(netip::MustParseAddr("100.64.0.2")), corvcfg::NodeID(2));
  // The stored map is stale; the assembled one is current and sorted.
  EXPECT_EQ(nb_->NetMap()->Peers->at(0)->Online, true);
  const auto current = nb_->netMapWithPeers();
  ASSERT_EQ(current->Peers->size(), 2u);
  EXPECT_EQ(current->Peers->at(0)->Online, false);
  EXPECT_EQ(current->Peers->at(1)->ID, corvcfg::NodeID(3));
}

TEST_F(NodeBackendUpdateTest, PatchOfAnUnknownNodeStopsTheBatchAfterCommitting) {
  Start({Alpha(), Beta()});
  // Removing 3 and adding 4 take effect, the patch of unknown node 99 ends the batch, and the
  // patch of node 2 is never reached. A result that is not handled can therefore still carry
  // changes, including route changes the caller has to apply.
  const auto delta = nb_->UpdateNetmapDelta({netmap::NodeMutationRemove{3},
                                             Upsert(TestNode(4, "gamma.corp.example.net.", {"100.64.0.4/32"})),
                                             netmap::NodeMutationOnline{99, true},
                                             netmap::NodeMutationOnline{2, false}});
  EXPECT_FALSE(delta.handled);
  EXPECT_EQ(delta.routeChanges,
            (PeersWithRouteChanges{{TestNodeKey(3), {}}, {TestNodeKey(4), TestPrefixes({"100.64.0.4/32"})}}));
  EXPECT_FALSE(nb_->PeerByID(3).Valid());
  EXPECT_EQ(nb_->NodeByName("gamma"), corvcfg::NodeID(4));
  EXPECT_EQ(nb_->PeerAllowedIPs(TestNodeKey(4)), TestPrefixes({"100.64.0.4/32"}));
  EXPECT_EQ(nb_->PeerByID(2)->Online, true);  // after the stop: not applied
}

TEST_F(NodeBackendUpdateTest, PatchBeforeAnUpsertDoesNotOverwriteIt) {
  Start({Alpha()});
  auto alpha = Alpha();
  alpha.Name = "renamed.corp.example.net.";
  // The patch works on a copy of node 2. Storing that copy after the upsert would bring back the
  // name "alpha", so the upsert has to supersede it.
  EXPECT_TRUE(nb_->UpdateNetmapDelta({netmap::NodeMutationOnline{2, false}, Upsert(alpha)}).handled);
  EXPECT_EQ(nb_->PeerByID(2)->Name, "renamed.corp.example.net.");
  // The same hazard with a removal: a patched copy stored late would bring the removed peer back.
  EXPECT_TRUE(nb_->UpdateNetmapDelta({netmap::NodeMutationOnline{2, false}, netmap::NodeMutationRemove{2}}).handled);
  EXPECT_FALSE(nb_->PeerByID(2).Valid());
}

TEST_F(NodeBackendUpdateTest, DeltaWithoutAMapIsNotHandled) {
  // Even an upsert, which carries a complete node, is refused while no map is set, and nothing is
  // stored.
  const auto delta = nb_->UpdateNetmapDelta({Upsert(Alpha())});
  EXPECT_FALSE(delta.handled);
  EXPECT_TRUE(nb_->Peers().empty());
}

TEST_F(NodeBackendUpdateTest, ExitNodeByStableIDAndUnknownStableIDStagesNone) {
  auto exit = TestNode(6, "exit.corp.example.net.", {"100.64.0.6/32"}, {"0.0.0.0/0", "::/0"});
  Start({exit});
  const auto both_defaults = TestPrefixes({"0.0.0.0/0", "100.64.0.6/32", "::/0"});
  // Selecting the exit node adds both default routes to its allowed IPs, which until then held
  // just its own address.
  EXPECT_EQ(nb_->updateRouteManagerPrefs(corvcfg::StableNodeID("stable-6"), true, false, false),
            (PeersWithRouteChanges{{TestNodeKey(6), both_defaults}}));
  // An unknown stable ID clears the selection instead of keeping the previous one, so the default
  // routes are withdrawn.
  EXPECT_EQ(nb_->updateRouteManagerPrefs(corvcfg::StableNodeID("stable-unknown"), true, false, false),
            (PeersWithRouteChanges{{TestNodeKey(6), TestPrefixes({"100.64.0.6/32"})}}));
  // Selects the exit node again so that clearing it with an empty ID has something to change;
  // otherwise the next call would have no route change to report.
  nb_->updateRouteManagerPrefs(corvcfg::StableNodeID("stable-6"), true, false, false);
  EXPECT_EQ(nb_->updateRouteManagerPrefs(corvcfg::StableNodeID(), true, false, false),
            (PeersWithRouteChanges{{TestNodeKey(6), TestPrefixes({"100.64.0.6/32"})}}));
}

TEST_F(NodeBackendUpdateTest, ExtrasSeeEveryPeerAndReachAllowedIPs) {
  Start({Alpha(), Beta()});
  std::vector<int64_t> seen;
  // The callback receives an iterator over the peers, which calls a visitor with each ID and key
  // until the visitor returns false.
  const auto changes = nb_->updateRouteManagerExtras([&](const nodeBackend::PeerIter& peers) {
    routemanager::ExtraAllowedIPs extra;
    peers([&](corvcfg::NodeID id, const key::NodePublic& k) {
      seen.push_back(id.value());
      EXPECT_EQ(k, TestNodeKey(id.value()));
      if (id == corvcfg::NodeID(3)) extra[id] = TestPrefixes({"192.168.3.0/24"});
      return true;
    });
    return extra;
  });
  // Sorted first, so the test does not depend on the order of the visit.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 3}));
  // Extra prefixes are added to the peer's own address rather than replacing it. Alpha got none
  // and is not reported.
  EXPECT_EQ(changes, (PeersWithRouteChanges{{TestNodeKey(3), TestPrefixes({"100.64.0.3/32", "192.168.3.0/24"})}}));

  size_t calls = 0;
  nb_->updateRouteManagerExtras([&](const nodeBackend::PeerIter& peers) {
    // The first call raises the count to 1, and 1 < 1 is false, so the visit must end there
    // although a second peer is waiting.
    peers([&](corvcfg::NodeID, const key::NodePublic&) { return ++calls < 1; });
    return routemanager::ExtraAllowedIPs{};
  });
  EXPECT_EQ(calls, 1u);  // stopped at the first false
}

TEST_F(NodeBackendUpdateTest, OSRoutesAreSorted) {
  Start({Alpha(), Beta()});
  // IPv4 peers appear as single addresses, while alpha's IPv6 address is represented by the
  // enclosing /48.
  EXPECT_EQ(nb_->osRoutes(),
            TestPrefixes({"10.2.0.0/16", "100.64.0.2/32", "100.64.0.3/32", "fd7a:115c:a1e0::/48"}));
}

TEST_F(NodeBackendUpdateTest, FilterAndProfilesWithoutAMapChange) {
  Start({Alpha()});
  const auto user = [](int64_t id, const char* login) {
    return corvcfg::UserProfileView(corvcfg::UserProfile{corvcfg::UserID(id), login, "", "", {}});
  };
  nb_->mergeUserProfiles({{corvcfg::UserID(1), user(1, "a@example")}});
  // The second merge adds user 2 and replaces user 1's login, so later profiles win and earlier
  // ones are kept.
  nb_->mergeUserProfiles({{corvcfg::UserID(2), user(2, "b@example")}, {corvcfg::UserID(1), user(1, "a2@example")}});
  EXPECT_EQ(nb_->UserByID(1)->LoginName, "a2@example");
  EXPECT_EQ(nb_->UserByID(2)->LoginName, "b@example");

  corvcfg::FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"*"};
  nb_->setPacketFilter(views::SliceOf(std::vector<corvcfg::FilterRule>{rule}), std::vector<filtertype::Match>{});
  // The assembled map reflects the filter and profiles set since the last full map.
  const auto nm = nb_->netMapWithPeers();
  EXPECT_EQ(nm->PacketFilterRules.Len(), 1u);
  EXPECT_TRUE(nm->PacketFilter.has_value());
  EXPECT_EQ(nm->UserProfiles->size(), 2u);
  EXPECT_EQ(nb_->NetMap()->PacketFilterRules.Len(), 0u);  // the stored map stays
}

TEST_F(NodeBackendUpdateTest, KeyWaiterIsClosedWhenTheKeyArrives) {
  Start({Alpha()});
  Unit u;
  // The key is already in the map, so its waiter is closed from the start and TryRecv succeeds at
  // once.
  EXPECT_TRUE(nb_->keyWaiterForTest(TestNodeKey(2)).TryRecv(&u));
  // Taken before peer 5 exists. It must stay open until the upsert below brings in the key.
  const DoneChan waiter = nb_->keyWaiterForTest(TestNodeKey(5));
  EXPECT_FALSE(waiter.TryRecv(&u));
  nb_->UpdateNetmapDelta({Upsert(TestNode(5, "epsilon.corp.example.net.", {"100.64.0.5/32"}))});
  EXPECT_TRUE(waiter.TryRecv(&u));
}

}  // namespace
}  // namespace halvern::ipnlocal
