#include "wgengine/magicsock/peer_map.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvern::magicsock {
namespace {

class PeerMapDiscoIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoint> NewEndpoint(int64_t id, const key::DiscoPublic& control, bool wireguard_only = false) {
    Endpoint::Init init;
    init.node_id = corvcfg::NodeID(id);
    init.public_key = key::NewNode().Public();
    init.wireguard_only = wireguard_only;
    init.fake_id = uint64_t(id);
    auto ep = std::make_shared<Endpoint>(std::weak_ptr<Conn>(), init, logger::Discard);
    ep->disco().UpdateControl(control);
    return ep;
  }
  // The node keys listed under k, sorted.
  std::vector<std::string> Nodes(const key::DiscoPublic& k) const {
    std::vector<std::string> out;
    for (const auto& ep : m_.EndpointsWithDiscoKey(k)) out.push_back(ep->public_key().String());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Keys(std::initializer_list<const std::shared_ptr<Endpoint>*> eps) {
    std::vector<std::string> out;
    for (const auto* ep : eps) out.push_back((*ep)->public_key().String());
    std::sort(out.begin(), out.end());
    return out;
  }

  PeerMap m_;
  const key::DiscoPublic k1_ = key::NewDisco().Public(), k2_ = key::NewDisco().Public(),
                         q_ = key::NewDisco().Public();
};

// A key shared by two nodes stays known until the last of them is gone.
TEST_F(PeerMapDiscoIndexTest, SharedKeyOutlivesOneOfItsNodes) {
  auto a = NewEndpoint(1, k1_), b = NewEndpoint(2, k1_);
  m_.UpsertEndpoint(a);
  m_.UpsertEndpoint(b);
  EXPECT_EQ(Nodes(k1_), Keys({&a, &b}));
  m_.DeleteEndpoint(a);
  EXPECT_TRUE(m_.KnownPeerDiscoKey(k1_));
  EXPECT_EQ(Nodes(k1_), Keys({&b}));
  m_.DeleteEndpoint(b);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(k1_));
  EXPECT_TRUE(Nodes(k1_).empty());
}

// Every change of a node's keys moves it in the index at the next upsert:
// a new server key replaces the old, an in-band key adds a second entry,
// withdrawing it removes that entry, and an unchanged upsert keeps both.
TEST_F(PeerMapDiscoIndexTest, KeyChangesMoveTheNode) {
  auto a = NewEndpoint(1, k1_);
  m_.UpsertEndpoint(a);
  a->disco().UpdateControl(k2_);
  m_.UpsertEndpoint(a);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(k1_));
  EXPECT_EQ(Nodes(k2_), Keys({&a}));

  a->disco().UpdateQVMP(q_);
  m_.UpsertEndpoint(a);
  m_.UpsertEndpoint(a);
  EXPECT_EQ(Nodes(k2_), Keys({&a}));
  EXPECT_EQ(Nodes(q_), Keys({&a}));

  a->disco().UpdateQVMP(key::DiscoPublic());
  m_.UpsertEndpoint(a);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(q_));
  EXPECT_EQ(Nodes(k2_), Keys({&a}));

  a->disco().UpdateQVMP(q_);
  m_.UpsertEndpoint(a);
  m_.DeleteEndpoint(a);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(k2_));
  EXPECT_FALSE(m_.KnownPeerDiscoKey(q_));
}

// A node replaced under the same ID by a new node key leaves no trace of
// the old key's listing.
TEST_F(PeerMapDiscoIndexTest, ReplacedNodeLeavesNoEntry) {
  auto old = NewEndpoint(1, k1_), fresh = NewEndpoint(1, k2_);
  m_.UpsertEndpoint(old);
  m_.DeleteEndpoint(old);
  m_.UpsertEndpoint(fresh);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(k1_));
  EXPECT_EQ(Nodes(k2_), Keys({&fresh}));
}

TEST_F(PeerMapDiscoIndexTest, ZeroKeyAndWireGuardOnlyPeersAreNeverListed) {
  auto wg = NewEndpoint(1, k1_, /*wireguard_only=*/true), none = NewEndpoint(2, key::DiscoPublic());
  m_.UpsertEndpoint(wg);
  m_.UpsertEndpoint(none);
  EXPECT_FALSE(m_.KnownPeerDiscoKey(k1_));
  EXPECT_FALSE(m_.KnownPeerDiscoKey(key::DiscoPublic()));
  EXPECT_TRUE(Nodes(key::DiscoPublic()).empty());
  EXPECT_EQ(m_.NodeCount(), 2u);
}

}  // namespace
}  // namespace halvern::magicsock
