/*
 * Pins the ranking at each layer: the raw hash, the pair hash, the tie-break order and the
 * priority order. The expected numbers are fixed, so a change in byte order or mixing shows up
 * here even if the sort itself still works.
 */
#include "traffic/traffic.h"

#include <string_view>

#include "gtest/gtest.h"

namespace halvern::traffic {
namespace {

corvcfg::NodeView trafficNode(int64_t id, std::optional<int> priority) {
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(id);
  // Without a priority the node gets no host info at all, which drives Score to its fallback of 0.
  if (priority) {
    corvcfg::Hostinfo hi;
    corvcfg::Location loc;
    loc.Priority = *priority;
    hi.Location = loc;
    n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
  }
  return corvcfg::NodeView(std::move(n));
}

std::vector<int64_t> trafficIDs(const std::vector<corvcfg::NodeView>& nodes) {
  std::vector<int64_t> out;
  for (const auto& n : nodes) out.push_back(n->ID.value());
  return out;
}

TEST(Traffic, FNV1a64PublishedVectors) {
  const struct {
    std::string_view in;
    uint64_t want;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FNV1a64(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size())), c.want) << c.in;
  }
}

TEST(Traffic, RendezvousHashIsPinned) {
  // Nodes running different builds should rank alike, so these values must not drift.
  EXPECT_EQ(MakeRendezvousHasher(corvcfg::NodeID(1))(corvcfg::NodeID(2)), 0x282c28ec6a89041dULL);
  EXPECT_EQ(MakeRendezvousHasher(corvcfg::NodeID(7))(corvcfg::NodeID(100)), 0x8ed118b633ebc815ULL);
  const NodeHasher h = MakeRendezvousHasher(corvcfg::NodeID(1));
  EXPECT_EQ(h.Compare(corvcfg::NodeID(2), corvcfg::NodeID(2)), 0);
  // Swapping the arguments must flip the sign, or the sort would have no consistent order.
  EXPECT_EQ(h.Compare(corvcfg::NodeID(2), corvcfg::NodeID(3)), -h.Compare(corvcfg::NodeID(3), corvcfg::NodeID(2)));
}

TEST(Traffic, EqualPrioritiesOrderByHashPerAskingNode) {
  std::vector<corvcfg::NodeView> nodes;
  for (int64_t id : {101, 102, 103, 104, 105, 106}) nodes.push_back(trafficNode(id, 5));
  // Both askers sort copies of the same list, so only the asking node's ID can explain the
  // different orders.
  auto a = nodes, b = nodes;
  ScoresFor(corvcfg::NodeID(1), a).SortNodes(a);
  ScoresFor(corvcfg::NodeID(2), b).SortNodes(b);
  EXPECT_EQ(trafficIDs(a), (std::vector<int64_t>{103, 104, 102, 101, 105, 106}));
  EXPECT_EQ(trafficIDs(b), (std::vector<int64_t>{101, 104, 105, 102, 106, 103}));
}

TEST(Traffic, HigherPriorityFirstAndMissingLocationScoresZero) {
  std::vector<corvcfg::NodeView> nodes{trafficNode(1, std::nullopt), trafficNode(2, 10), trafficNode(3, 20),
                                       trafficNode(4, -1)};
  Scores s = ScoresFor(corvcfg::NodeID(9), nodes);
  EXPECT_EQ(s.Score(nodes[0]), 0);
  EXPECT_EQ(s.Score(nodes[3]), -1);
  s.SortNodes(nodes);
  // Scores are 0, 10, 20 and -1, so a node without a location still ranks above one with a
  // negative priority.
  EXPECT_EQ(trafficIDs(nodes), (std::vector<int64_t>{3, 2, 1, 4}));
}

}  // namespace
}  // namespace halvern::traffic
