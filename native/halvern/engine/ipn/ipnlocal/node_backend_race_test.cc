// Readers run the lock-free lookups and the node backend's queries while a
// writer alternates full maps and incremental batches; run under
// ThreadSanitizer in CI.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/peer_lookup.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNode;

corvcfg::Node RacePeer(int64_t id, int version) {
  auto n = TestNode(id, "p" + std::to_string(id) + ".corp.example.net.",
                    {"100.64.1." + std::to_string(id) + "/32"}, {"10." + std::to_string(id) + ".0.0/16"});
  n.Key = testing::TestNodeKey(id, version);
  return n;
}

TEST(NodeBackendRaceTest, ReadersDuringFullAndIncrementalUpdates) {
  constexpr int kPeers = 8;
  constexpr int kRounds = 300;
  auto bus = eventbus::Bus::New();
  auto nb = std::make_shared<nodeBackend>(Background(), logger::Discard, bus);
  nb->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
  const currentNodeFunc current = [nb] { return nb; };
  const auto self = TestNode(1, "self.corp.example.net.", {"100.64.0.1/32"});

  std::atomic<bool> done{false};
  std::atomic<int64_t> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (uint32_t i = 0; !done.load(); ++i) {
        // Ids run from 2 to 9, and each reader starts one further on: reader 3 begins at id 5.
        const int64_t id = 2 + (i + r) % kPeers;
        const auto own = netip::MustParseAddr("100.64.1." + std::to_string(id));
        const auto routed = netip::MustParseAddr("10." + std::to_string(id) + ".1.1");
        if (auto k = lookupPeerByIP(current, own)) {
          found.fetch_add(1);
          // The writer may drop the peer or give it a new key between the two lookups, so no
          // answer passes and only a different ID fails.
          EXPECT_EQ(nb->NodeByKey(*k).value_or(corvcfg::NodeID(id)), corvcfg::NodeID(id));
        }
        if (auto p = PeerForIP(current, routed, logger::Discard)) {
          EXPECT_EQ(p->Node->ID, corvcfg::NodeID(id));
        }
        resolveZividEZU(current, "p" + std::to_string(id), "tcp4", logger::Discard);
        nb->AppendMatchingPeers({}, [&](const corvcfg::NodeView& p) { return nb->PeerIsReachable(nullptr, p); });
        nb->PeerCaps(own);
        nb->netMapWithPeers();
        nb->osRoutes();
      }
    });
  }

  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      std::vector<corvcfg::Node> peers;
      for (int64_t id = 2; id < 2 + kPeers; ++id) {
        // Leaves out a changing set of peers: round 0 skips id 5, round 2 skips 3 and 8.
        if ((id + round) % 5 != 0) peers.push_back(RacePeer(id, round));
      }
      nb->SetNetMap(testing::TestNetMap(self, peers));
    } else {
      // Odd rounds give ids 3, 5, 7 and 9. Round 1 removes 4, upserts 3 with a new key, then
      // patches 3; the patch comes last because it needs the peer to be present. Removing id 10 in
      // round 7 does nothing.
      const int64_t id = 2 + round % kPeers;
      nb->UpdateNetmapDelta({netmap::NodeMutationRemove{id + 1},
                             netmap::NodeMutationUpsert{corvcfg::NodeView(RacePeer(id, round))},
                             netmap::NodeMutationOnline{id, round % 3 == 0}});
    }
  }
  done.store(true);
  for (auto& t : readers) t.join();
  // Without a single hit the key check in the readers would have tested nothing.
  EXPECT_GT(found.load(), 0);
  nb.reset();
  bus->Close();
}

}  // namespace
}  // namespace halvern::ipnlocal
