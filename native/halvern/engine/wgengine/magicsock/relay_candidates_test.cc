// File: wgengine/magicsock/relay_candidates_test.cc
#include "wgengine/magicsock/relay_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvcfg/filter.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"

namespace halvern::magicsock {
namespace {

// Grants the relay-target capability from nodes 1 to 5 to this node
// (100.64.0.1, fd7a::1).
std::shared_ptr<filter::Filter> CandidateRelayFilter() {
  std::vector<corvcfg::FilterRule> rules;
  // The capability name is spliced in from the code under test, so both sides use the same string.
  // Its value list is empty: NodeHasCap asks only whether the name is present.
  EXPECT_FALSE(wire::Unmarshal(R"([{"SrcIPs":["100.64.0.1","100.64.0.2","100.64.0.3","100.64.0.4","fd7a::5"],
      "CapGrant":[{"Dsts":["100.64.0.1/32","fd7a::1/128"],"CapMap":{")" + PeerCapabilityRelayTarget() + R"(":[]}}]}])",
                               &rules));
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(err);
  return filter::Filter::New(matches, nullptr, std::nullopt, std::nullopt, nullptr, logger::Discard);
}

// Keys are fresh on each call, so two nodes built with the same id are still different candidates.
// The home region equals the id, which the SelfNode test relies on when it expects region 1.
corvcfg::NodeView CandidateNode(int64_t id, int cap, std::vector<std::string> addrs, bool unsigned_only = false) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = key::NewNode().Public();
  n.DiscoKey = key::NewDisco().Public();
  n.HomeZUZU = static_cast<int>(id);
  n.Cap = cap;
  n.UnsignedPeerAPIOnly = unsigned_only;
  std::vector<netip::Prefix> prefixes;
  for (const auto& a : addrs) prefixes.push_back(netip::MustParsePrefix(a));
  n.Addresses = wire::List<netip::Prefix>(std::move(prefixes));
  return corvcfg::NodeView(std::move(n));
}

TEST(RelayCandidatesTest, Table) {
  const auto f = CandidateRelayFilter();
  const auto self = CandidateNode(1, 100, {"100.64.0.1/32"});
  const auto self_dual = CandidateNode(1, 100, {"100.64.0.1/32", "fd7a::1/128"});
  struct Case {
    std::string name;
    corvcfg::NodeView node;
    corvcfg::NodeView self;
    bool want;
  } cases[] = {
      {"cap 121", CandidateNode(2, 121, {"100.64.0.2/32"}), self, true},
      {"cap 120", CandidateNode(3, 120, {"100.64.0.3/32"}), self, false},
      {"unsigned peer API only", CandidateNode(4, 121, {"100.64.0.4/32"}, true), self, false},
      {"not granted", CandidateNode(9, 121, {"100.64.0.9/32"}), self, false},
      {"v6 peer, v4-only self", CandidateNode(5, 121, {"fd7a::5/128"}), self, false},
      {"v6 peer, dual-stack self", CandidateNode(5, 121, {"fd7a::5/128"}), self_dual, true},
      {"range before the single address", CandidateNode(2, 121, {"100.64.0.0/24", "100.64.0.2/32"}), self, true},
      // Only the first address of a family is compared.
      {"first v4 address not granted", CandidateNode(2, 121, {"100.64.0.9/32", "100.64.0.2/32"}), self, false},
  };
  for (const Case& c : cases) {
    const auto got = RelayCandidate(f.get(), c.node, c.self);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    const bool in_set = RelayServersSet(f.get(), c.self, std::span(&c.node, 1)).contains(
        {c.node->Key, c.node->DiscoKey, static_cast<uint16_t>(c.node->HomeZUZU.value())});
    EXPECT_EQ(in_set, c.want) << c.name;
  }
  // Without a filter nothing is granted, even to a node that qualifies in the table.
  EXPECT_FALSE(RelayCandidate(nullptr, CandidateNode(2, 121, {"100.64.0.2/32"}), self));
}

// The self node is a server whatever its capability version, but only in
// the full set.
TEST(RelayCandidatesTest, SelfNode) {
  const auto f = CandidateRelayFilter();
  const auto self = CandidateNode(1, 100, {"100.64.0.1/32"});
  // Version 100 is below the floor, and RelayCandidate makes no exception for self.
  EXPECT_FALSE(RelayCandidate(f.get(), self, self));
  const auto set = RelayServersSet(f.get(), self, {});
  // No peers were passed, so the single entry can only be self.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->node_key, self->Key);
  EXPECT_EQ(set.begin()->zuzu_home_region_id, 1);
}

}  // namespace
}  // namespace halvern::magicsock
