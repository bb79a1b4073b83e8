// A model test of the node backend's incremental updates: seeded random full
// maps and map-response batches go to one node backend; after every step its
// answers must equal those of a node backend built from scratch with the
// resulting peers.
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/node_backend_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;
using testing::TestNodeKey;

// Runs one node backend per seed through random full maps and deltas, applying each change to
// model_ as well, then compares it with a new backend given model_ as a full map. IDs 2 to 24 are
// peers and 1 is the self node. Each generated node is also recorded in universe_, so both
// backends are asked about versions that are long gone, and an index entry left behind shows up as
// an ID where the rebuild has none.
constexpr int64_t kModelMaxID = 24;

// Everything any version of any node was ever known by, to ask both
// backends about.
struct modelUniverse {
  std::set<netip::Addr> addrs;
  std::set<key::NodePublic> keys;
  std::set<std::string> names;
  std::set<int64_t> ids;
};

class NodeBackendModelTest : public ::testing::Test {
 protected:
  void TearDown() override { bus_->Close(); }

  // A new version of node id: fresh key, addresses and disco key; sometimes
  // the old name, sometimes a subnet route.
  corvcfg::Node NextVersion(int64_t id) {
    const int v = ++versions_[id];
    // The draw comes before the v > 1 test, so the random sequence does not depend on v. For id 7
    // at v 2 the host is "n7" or "n7v2"; reusing "n7" makes successive versions share a name while
    // their keys and addresses differ.
    const std::string host = rng_() % 3 == 0 && v > 1 ? "n" + std::to_string(id) : "n" + std::to_string(id) + "v" + std::to_string(v);
    // Even versions get a capital N and odd ones do not, so index entries must be added and
    // removed under the same lower-cased name.
    const std::string name = (v % 2 ? ascii::Lower(host) : "N" + host.substr(1)) + ".Corp.example.net.";
    std::vector<std::string> routes;
    if (rng_() % 3 == 0) routes.push_back("10." + std::to_string(id) + "." + std::to_string(v % 250) + ".0/24");
    auto n = TestNode(id, name,
                      {"100.64." + std::to_string(id) + "." + std::to_string(v % 250 + 1) + "/32",
                       "fd7a:115c:a1e0::" + std::to_string(id) + ":" + std::to_string(v) + "/128"},
                      routes);
    n.Key = TestNodeKey(id, v);
    n.DiscoKey = testing::TestDiscoKey(id * 1000 + v);
    Remember(n);
    return n;
  }

  void Remember(const corvcfg::Node& n) {
    for (const auto& p : *n.Addresses) universe_.addrs.insert(p.addr());
    universe_.keys.insert(n.Key);
    // NodeByName matches exactly, so the final dot goes and the case is folded:
    // "N7v2.Corp.example.net." is stored as "n7v2.corp.example.net" and, below, as the label
    // "n7v2".
    const std::string full = ascii::Lower(n.Name.substr(0, n.Name.size() - 1));
    universe_.names.insert(full);
    universe_.names.insert(full.substr(0, full.find('.')));
    universe_.ids.insert(n.ID.value());
  }

  std::shared_ptr<nodeBackend> NewBackend() {
    auto nb = std::make_shared<nodeBackend>(Background(), logger::Discard, bus_);
    // Both backends get the same preferences, so a difference in routes can only come from how the
    // peers were applied.
    nb->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
    return nb;
  }

  std::shared_ptr<netmap::NetworkMap> ModelMap() {
    std::vector<corvcfg::Node> peers;
    for (const auto& [id, n] : model_) peers.push_back(n);
    return TestNetMap(self_, peers);
  }

  void FullMapStep(nodeBackend& nb) {
    for (int64_t id = 2; id <= kModelMaxID; ++id) {
      // Of six outcomes, 0 removes the peer, 1 makes a new version, 2 does so only for an absent
      // ID, and 3 to 5 leave it alone.
      const uint32_t r = rng_() % 6;
      if (r == 0) {
        model_.erase(id);
      } else if (r == 1 || (r == 2 && !model_.count(id))) {
        model_[id] = NextVersion(id);
      }
    }
    nb.SetNetMap(ModelMap());
  }

  void DeltaStep(nodeBackend& nb) {
    corvcfg::MapResponse res;
    std::vector<corvcfg::NodeID> removed;
    std::vector<wire::Ref<corvcfg::Node>> changed;
    std::vector<wire::Ref<corvcfg::PeerChange>> patches;
    std::map<corvcfg::NodeID, bool> online;
    std::map<corvcfg::NodeID, bool> seen;
    for (int64_t id = 2; id <= kModelMaxID; ++id) {
      const bool present = model_.count(id) != 0;
      // An ID takes at most one branch, so a patch or an online or seen change never names a peer
      // that the same batch removes or replaces. A present peer is patched for 2 to 5; an absent
      // one is added for 1 or 2.
      const uint32_t r = rng_() % 10;
      if (r == 0) {
        removed.push_back(id);  // also ids that are not peers
      } else if (r == 1 || (r == 2 && !present)) {
        changed.push_back(NextVersion(id));
      } else if (present && r <= 5) {
        corvcfg::PeerChange pc;
        pc.NodeID = id;
        if (rng_() % 2) pc.ZUZURegion = int64_t(rng_() % 5 + 1);
        if (rng_() % 2) pc.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:" + std::to_string(rng_() % 60000 + 1))};
        if (rng_() % 2) pc.Online = bool(rng_() % 2);
        patches.push_back(pc);
        if (rng_() % 3 == 0) online[id] = bool(rng_() % 2);
        if (rng_() % 3 == 0) seen[id] = true;
      }
    }
    if (!removed.empty()) res.PeersRemoved = removed;
    if (!changed.empty()) res.PeersChanged = changed;
    if (!patches.empty()) res.PeersChangedPatch = patches;
    if (!online.empty()) res.OnlineChange = online;
    if (!seen.empty()) res.PeerSeenChange = seen;
    const auto muts = netmap::MutationsFromMapResponse(res, Time::Now());
    // A failed ASSERT returns from this helper only; the test body has to check HasFatalFailure to
    // stop.
    ASSERT_TRUE(muts.has_value());

    const auto delta = nb.UpdateNetmapDelta(*muts);
    ASSERT_TRUE(delta.handled);
    // The model replays the same mutations in the same order as the backend, so where a patch and
    // an online change both set one peer, the later one wins on both sides.
    for (const netmap::NodeMutation& m : *muts) {
      if (const auto* rm = m.As<netmap::NodeMutationRemove>()) {
        model_.erase(rm->ID.value());
      } else if (const auto* up = m.As<netmap::NodeMutationUpsert>()) {
        model_[up->Node->ID.value()] = *up->Node.AsStruct();
      } else {
        // The ID is in the model because patches are drawn for present peers only; at() would
        // throw if that stopped being true.
        m.Apply(&model_.at(m.NodeIDBeingMutated().value()));
      }
    }
  }

  void ExpectSameAnswers(const nodeBackend& got, const nodeBackend& want, const std::string& where) {
    // Peers() has no defined order, so both lists are keyed by ID before they are compared.
    std::map<int64_t, corvcfg::NodeView> got_peers, want_peers;
    for (const auto& p : got.Peers()) got_peers[p->ID.value()] = p;
    for (const auto& p : want.Peers()) want_peers[p->ID.value()] = p;
    ASSERT_EQ(got_peers.size(), want_peers.size()) << where;
    for (const auto& [id, p] : want_peers) {
      // Has to be fatal: operator[] on the next line would insert an invalid view for a missing
      // ID.
      ASSERT_TRUE(got_peers.count(id)) << where << " peer " << id;
      EXPECT_TRUE(got_peers[id].Equal(p)) << where << " peer " << id;
    }
    for (const auto& a : universe_.addrs) EXPECT_EQ(got.NodeByAddr(a), want.NodeByAddr(a)) << where << " " << a.String();
    for (const auto& k : universe_.keys) {
      EXPECT_EQ(got.NodeByKey(k), want.NodeByKey(k)) << where;
      EXPECT_EQ(got.NodeByWireGuardString(k.WireGuardGoString()), want.NodeByWireGuardString(k.WireGuardGoString()))
          << where;
      EXPECT_EQ(got.PeerAllowedIPs(k), want.PeerAllowedIPs(k)) << where << " " << k.ShortString();
    }
    for (const auto& n : universe_.names) EXPECT_EQ(got.NodeByName(n), want.NodeByName(n)) << where << " " << n;
    for (int64_t id : universe_.ids) {
      const corvcfg::StableNodeID sid("stable-" + std::to_string(id));
      const corvcfg::NodeView g = got.PeerByStableID(sid), w = want.PeerByStableID(sid);
      // Fatal as well, so that g is not dereferenced below when only w is valid.
      ASSERT_EQ(g.Valid(), w.Valid()) << where << " stable " << id;
      if (w.Valid()) {
        EXPECT_EQ(g->ID, w->ID) << where << " stable " << id;
      }
    }
    EXPECT_EQ(got.osRoutes(), want.osRoutes()) << where;
  }

  std::mt19937_64 rng_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  corvcfg::Node self_ = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  std::map<int64_t, corvcfg::Node> model_;
  // Not reset between seeds or on removal, so an ID that returns comes with a new key instead of
  // its old one.
  std::map<int64_t, int> versions_;
  modelUniverse universe_;
};

TEST_F(NodeBackendModelTest, IncrementalUpdatesMatchARebuild) {
  Remember(self_);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    // Fixes the random choices for this seed; version numbers still carry on from earlier seeds,
    // so a seed run alone makes the same choices with different names and addresses.
    rng_.seed(seed);
    model_.clear();
    auto nb = NewBackend();
    for (int step = 0; step < 60; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Step 0 stores a map for the deltas to build on; after that about one step in five is a
      // full map, which lands on indexes that deltas have already changed.
      if (step == 0 || rng_() % 5 == 0) {
        FullMapStep(*nb);
      } else {
        DeltaStep(*nb);
      }
      if (HasFatalFailure()) return;
      auto rebuilt = NewBackend();
      rebuilt->SetNetMap(ModelMap());
      ExpectSameAnswers(*nb, *rebuilt, where);
      // Stops at the first step that differs, since the same backend carries its state into the
      // next one.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace halvern::ipnlocal
