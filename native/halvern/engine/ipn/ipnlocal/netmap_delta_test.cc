/*
 * Google Tests of how a running backend takes small changes to its network map without getting a
 * whole new one. The usual path is to build a fixture, install a map with setNetMap, take
 * baselines, send a batch of mutations to UpdateNetmapDelta, and then compare counters, engine
 * reconfigurations, notifications and the peers that currentNode returns. Other tests call the
 * free functions that judge or convert mutations directly, and the last covers packet filter and
 * user profile updates. The metric registry outlives a single test, so counters are compared by
 * growth and not by absolute value.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ipn/ipnlocal/prefs_test_util.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ExitNetMap;
using testing::ExitPeer;
using testing::NotifyWatch;
using testing::PrefsAccess;
using testing::PrefsFixture;
using testing::TestNetMap;
using testing::TestNode;

// GetOrCreate lets a test read a counter before the backend has touched it. A failed lookup gives
// -1 both before and after a call, so a check such as "patched + 2" then fails instead of passing
// by accident.
int64_t deltaMetric(std::string_view name) {
  auto m = clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter);
  return m.ok() ? (*m)->Value() : -1;
}

corvcfg::Node deltaSelf() {
  corvcfg::Node self = TestNode(1, "self.corvnet.test.", {"100.64.0.1/32"});
  self.MachineAuthorized = true;
  return self;
}

// A running backend with a map of self and peers 2 and 3.
struct DeltaFixture : PrefsFixture {
  // The prefs go in before the map, so that the backend already wants to run when setNetMap hands
  // it the peers.
  DeltaFixture() {
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    PrefsAccess::setPrefs(*b, p);
    BackendAccess::setNetMap(*b, TestNetMap(deltaSelf(), {TestNode(2, "two.corvnet.test.", {"100.64.0.2/32"}),
                                                          TestNode(3, "three.corvnet.test.", {"100.64.0.3/32"})}));
    // Must come last: setup may itself notify, and the tests count every note as the result of the
    // delta under test.
    ClearNotes();
  }
};

TEST(NetmapDelta, EndpointAndHomePatchesAreAppliedButNotTold) {
  DeltaFixture f;
  // Both baselines are read after the fixture is built, so its own setup is not counted.
  const int64_t patched = deltaMetric("localbackend_netmap_delta_peer_patched");
  const int reconfigs = f.ts.engine->Reconfigs();
  const auto ep = netip::MustParseAddrPort("192.0.2.7:41641");
  ASSERT_TRUE(f.b->UpdateNetmapDelta(
      {netmap::NodeMutationEndpoints{corvcfg::NodeID(2), std::vector<netip::AddrPort>{ep}},
       netmap::NodeMutationZUZUHome{corvcfg::NodeID(3), corvcfg::ZUZURegionID(9)}}));
  // One call with two mutations for two peers adds 2, so the counter does not count batches.
  EXPECT_EQ(deltaMetric("localbackend_netmap_delta_peer_patched"), patched + 2);
  // The patches change what PeerByID returns below, yet bus clients hear nothing and the engine is
  // not reconfigured.
  EXPECT_TRUE(f.Notes().empty());
  EXPECT_EQ(f.ts.engine->Reconfigs(), reconfigs);
  const auto n2 = f.b->currentNode()->PeerByID(2);
  // Endpoints is optional as well as the view, so both are checked before the dereference; ASSERT
  // leaves the test where EXPECT would go on to it.
  ASSERT_TRUE(n2.Valid() && n2->Endpoints);
  EXPECT_EQ(*n2->Endpoints, std::vector<netip::AddrPort>{ep});
  EXPECT_EQ(f.b->currentNode()->PeerByID(3)->HomeZUZU, corvcfg::ZUZURegionID(9));
}

TEST(NetmapDelta, OnlinePatchReachesWatchersAsPatchOrNode) {
  DeltaFixture f;
  // Both watches exist before the update and differ only in their mask, so the single mutation
  // below shows how each kind of client is told of it.
  NotifyWatch patches(*f.b, ipn::NotifyPeerPatches);
  NotifyWatch peers(*f.b, ipn::NotifyPeerChanges);
  ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationOnline{corvcfg::NodeID(2), false}}));

  // The predicate passes over other notifications that may arrive first; a null result means that
  // no match came.
  auto p = patches.WaitFor([](const ipn::Notify& n) { return bool(n.PeerChangedPatch); });
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->PeerChangedPatch->size(), 1u);
  const corvcfg::PeerChange& pc = (*p->PeerChangedPatch)[0];
  EXPECT_EQ(pc.NodeID, corvcfg::NodeID(2));
  // Presence and value are checked apart: an unset Online would say nothing about the state, while
  // false reports the peer as offline.
  ASSERT_TRUE(pc.Online);
  EXPECT_FALSE(*pc.Online);
  EXPECT_FALSE(p->PeersChanged);

  // A client that asked for peer changes gets the whole node in PeersChanged, already carrying the
  // new Online value, and no patch beside it.
  auto q = peers.WaitFor([](const ipn::Notify& n) { return bool(n.PeersChanged); });
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->PeerChangedPatch);
  ASSERT_EQ(q->PeersChanged->size(), 1u);
  EXPECT_EQ((*q->PeersChanged)[0]->ID, corvcfg::NodeID(2));
  ASSERT_TRUE((*q->PeersChanged)[0]->Online);
  EXPECT_FALSE(*(*q->PeersChanged)[0]->Online);
}

TEST(NetmapDelta, RemovalWithUpsertIsOneNotificationAndOneReconfig) {
  DeltaFixture f;
  // Removals and upserts have separate counters, so each needs its own baseline.
  const int64_t removed = deltaMetric("localbackend_netmap_delta_peer_removed");
  const int64_t upserted = deltaMetric("localbackend_netmap_delta_peer_upserted");
  const int reconfigs = f.ts.engine->Reconfigs();
  // Peer 3 goes and peer 4, unknown until now, arrives in the same batch.
  ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationRemove{corvcfg::NodeID(3)},
                                      netmap::NodeMutationUpsert{corvcfg::NodeView(
                                          TestNode(4, "four.corvnet.test.", {"100.64.0.4/32"}))}}));
  // Unlike endpoint and home patches, a change in the set of peers reaches the engine, but once
  // for the batch: two mutations give reconfigs + 1, not + 2.
  EXPECT_EQ(f.ts.engine->Reconfigs(), reconfigs + 1);
  EXPECT_EQ(deltaMetric("localbackend_netmap_delta_peer_removed"), removed + 1);
  EXPECT_EQ(deltaMetric("localbackend_netmap_delta_peer_upserted"), upserted + 1);
  const auto notes = f.Notes();
  // Both halves must share one note, so that no client sees the peer list between the removal and
  // the addition.
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_TRUE(notes[0].PeersRemoved && notes[0].PeersChanged);
  EXPECT_EQ(*notes[0].PeersRemoved, std::vector<corvcfg::NodeID>{corvcfg::NodeID(3)});
  ASSERT_EQ(notes[0].PeersChanged->size(), 1u);
  EXPECT_EQ((*notes[0].PeersChanged)[0]->ID, corvcfg::NodeID(4));
  // A new node has no earlier state to patch, so it is sent whole in PeersChanged.
  EXPECT_FALSE(notes[0].PeerChangedPatch);
  // The notes show what clients were told; these two lines show that the backend's own peer table
  // changed too.
  EXPECT_FALSE(f.b->currentNode()->PeerByID(3).Valid());
  EXPECT_TRUE(f.b->currentNode()->PeerByID(4).Valid());
}

TEST(NetmapDelta, WithoutMapLogsAndStillHandles) {
  // The plain fixture is used because DeltaFixture would install a map.
  PrefsFixture f;
  // The result is true although nothing was applied: the return value says that the call was
  // handled, and only the log line tells that the mutations were dropped.
  ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationOnline{corvcfg::NodeID(2), true}}));
  EXPECT_EQ(f.ts.log->Count("[unexpected] got node mutations but netmap is nil; mutations not applied"), 1);
  EXPECT_TRUE(f.Notes().empty());
}

TEST(NetmapDelta, OfflineExitNodeIsReResolvedOnlyUnderAutomaticChoice) {
  // Both passes start from the same peers and the same exit node, stable-3; only the AutoExitNode
  // expression differs.
  for (const bool automatic : {true, false}) {
    // Names the pass in a failure message, as both run the same lines.
    SCOPED_TRACE(automatic);
    PrefsFixture f;
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    if (automatic) p.AutoExitNode = ipn::ExitNodeExpression("any");
    p.ExitNodeID = corvcfg::StableNodeID("stable-3");
    PrefsAccess::setPrefs(*f.b, p);
    BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(2, 1), ExitPeer(3, 8)}));
    // Resolves the exit node once before the delta. The ASSERT below makes sure that stable-3 was
    // really in use, since otherwise the final check could pass without any switch.
    f.b->RefreshExitNode();
    ASSERT_EQ(f.Prefs()->ExitNodeID, corvcfg::StableNodeID("stable-3"));
    f.ClearNotes();
    ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationOnline{corvcfg::NodeID(3), false}}));
    // With "any" in force, peer 3 going offline moves the choice to stable-2 and sends one prefs
    // note. A node picked by hand stays stable-3 while offline, with no note.
    EXPECT_EQ(f.Prefs()->ExitNodeID, corvcfg::StableNodeID(automatic ? "stable-2" : "stable-3"));
    EXPECT_EQ(f.PrefsNotes(), automatic ? 1u : 0u);
  }
}

TEST(NetmapDelta, SuggestionIsRecomputedForThePatchedSuggestedNode) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, ExitNetMap(true, {ExitPeer(2, 1), ExitPeer(3, 8),
                                                   TestNode(4, "four.corvnet.test.", {"100.64.0.4/32"})}));
  // Set by hand to a node that a fresh calculation would not pick here, so a recalculation shows
  // as a change from stable-2 to stable-3.
  PrefsAccess::setLastSuggested(*f.b, corvcfg::StableNodeID("stable-2"));
  // Not the suggested node, not an exit node: the stale suggestion stays.
  ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationZUZUHome{corvcfg::NodeID(4), corvcfg::ZUZURegionID(1)}}));
  EXPECT_EQ(PrefsAccess::lastSuggested(*f.b), corvcfg::StableNodeID("stable-2"));
  // The same kind of patch with the same region, now for node 2, the suggested one: this is what
  // triggers the recalculation.
  ASSERT_TRUE(f.b->UpdateNetmapDelta({netmap::NodeMutationZUZUHome{corvcfg::NodeID(2), corvcfg::ZUZURegionID(1)}}));
  EXPECT_EQ(PrefsAccess::lastSuggested(*f.b), corvcfg::StableNodeID("stable-3"));
}

TEST(NetmapDelta, WhichMutationsMakeTheSuggestionStale) {
  PrefsFixture f;
  BackendAccess::setNetMap(*f.b, ExitNetMap(false, {ExitPeer(2), ExitPeer(3),
                                                    TestNode(4, "four.corvnet.test.", {"100.64.0.4/32"})}));
  // The function looks peers up in this node state to tell exit nodes from plain peers, so the map
  // has two exit peers and one ordinary node.
  const auto nb = f.b->currentNode();
  const corvcfg::StableNodeID suggested("stable-2");
  struct Case {
    // Printed when a case fails, since the loop checks all of them on one line.
    const char* name;
    netmap::NodeMutation mut;
    bool want;
  };
  // A home patch matters only for the suggested node, while an online patch also matters for
  // another exit node, which may become or stop being a candidate. Node 4 offers no exit and node
  // 9 is not in the map, so neither counts.
  const Case cases[] = {
      {"home patch of the suggested node", netmap::NodeMutationZUZUHome{corvcfg::NodeID(2), {}}, true},
      {"home patch of another exit node", netmap::NodeMutationZUZUHome{corvcfg::NodeID(3), {}}, false},
      {"online patch of another exit node", netmap::NodeMutationOnline{corvcfg::NodeID(3), false}, true},
      {"online patch of a plain peer", netmap::NodeMutationOnline{corvcfg::NodeID(4), false}, false},
      {"online patch of an unknown node", netmap::NodeMutationOnline{corvcfg::NodeID(9), false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mutationsAreWorthyOfRecalculatingSuggestedExitNode({c.mut}, *nb, suggested), c.want) << c.name;
  }
  // The first case again, but with no suggestion in force: the home patch that gave true above now
  // gives false, as there is no suggested node for it to match.
  EXPECT_FALSE(mutationsAreWorthyOfRecalculatingSuggestedExitNode(
      {netmap::NodeMutationZUZUHome{corvcfg::NodeID(2), {}}}, *nb, corvcfg::StableNodeID()));
}

TEST(NetmapDelta, PatchConversionMergesPerNodeAndRejectsNothingItKnows) {
  // A fixed time, so that the LastSeen comparison below is exact.
  const Time t = Time::Unix(1700000000, 0);
  // Five mutations become two entries. Node 5 is named first and last had Online false, node 4
  // gathers LastSeen and its home region, and the upsert of node 6 adds no entry. The order is
  // that of first mention, 5 before 4, not that of the IDs.
  auto out = ipnBusPeerChangedPatchFromNodeMutations(
      {netmap::NodeMutationOnline{corvcfg::NodeID(5), true},
       netmap::NodeMutationUpsert{corvcfg::NodeView(TestNode(6, "six.", {"100.64.0.6/32"}))},
       netmap::NodeMutationLastSeen{corvcfg::NodeID(4), t}, netmap::NodeMutationOnline{corvcfg::NodeID(5), false},
       netmap::NodeMutationZUZUHome{corvcfg::NodeID(4), corvcfg::ZUZURegionID(3)}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].NodeID, corvcfg::NodeID(5));
  ASSERT_TRUE((*out)[0].Online);
  EXPECT_FALSE(*(*out)[0].Online);  // the later value wins
  EXPECT_EQ((*out)[1].NodeID, corvcfg::NodeID(4));
  // Two separate mutations of node 4 end in one entry, each filling its own field.
  ASSERT_TRUE((*out)[1].LastSeen);
  EXPECT_EQ(*(*out)[1].LastSeen, t);
  EXPECT_EQ((*out)[1].ZUZURegion, corvcfg::ZUZURegionID(3));
}

TEST(NetmapDelta, PacketFilterAndUserProfilesNeedAMap) {
  PrefsFixture f;
  corvcfg::UserProfile up;
  up.ID = corvcfg::UserID(7);
  up.LoginName = "seven@example.com";
  const std::map<corvcfg::UserID, corvcfg::UserProfileView> profiles{{up.ID, corvcfg::UserProfileView(up)}};
  // False means not handled, unlike UpdateNetmapDelta, which returns true without a map.
  EXPECT_FALSE(f.b->UpdatePacketFilter({}, {}));
  EXPECT_FALSE(f.b->UpdateUserProfiles(profiles));
  // An empty batch is handled even while the backend lock is held elsewhere.
  BackendAccess::whileLocked(*f.b, [&] { EXPECT_TRUE(f.b->UpdateUserProfiles({})); });

  // A map with self and no peers is enough for both updates to be accepted.
  BackendAccess::setNetMap(*f.b, TestNetMap(deltaSelf(), {}));
  f.ClearNotes();
  // Read after the refused calls, so the + 1 below covers just the accepted ones.
  const int64_t filters = deltaMetric("localbackend_update_packet_filter");
  const int64_t batches = deltaMetric("localbackend_update_user_profiles");
  EXPECT_TRUE(f.b->UpdatePacketFilter({}, {}));
  EXPECT_TRUE(f.b->UpdateUserProfiles(profiles));
  EXPECT_EQ(deltaMetric("localbackend_update_packet_filter"), filters + 1);
  EXPECT_EQ(deltaMetric("localbackend_update_user_profiles"), batches + 1);
  EXPECT_EQ(f.b->currentNode()->UserByID(corvcfg::UserID(7))->LoginName, "seven@example.com");
  const auto notes = f.Notes();
  // Two updates but one note: the user profiles are announced, the packet filter is not.
  ASSERT_EQ(notes.size(), 1u);
  ASSERT_TRUE(notes[0].UserProfiles);
  EXPECT_EQ(notes[0].UserProfiles->size(), 1u);
}

}  // namespace
}  // namespace halvern::ipnlocal
