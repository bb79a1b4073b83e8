/*
 * Drives the network lock's peer filters with an in-memory authority that trusts one key, and
 * checks which peers survive, what is logged and which health error the self node gets. Filter
 * wraps the peers in a full network map, and FilteredIDs reads back what the lock recorded as
 * dropped, so a test can compare survivors with recorded losses. Both reach the lock through
 * WithLocked, because the loaded state is guarded by the backend's mu. The last two tests need no
 * backend: they check how a node is converted to its reported form and the size limits on a
 * sync/offer answer.
 */
#include "ipn/ipnlocal/network_lock_qka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "qka/aum_test_util.h"
#include "qka/qka_test_util.h"

namespace halvern::ipnlocal {
namespace {

using qka::testutil::DirectSig;
using qka::testutil::RotationSig;
using ::testing::UnorderedElementsAreArray;

// A backend whose network lock trusts `trusted_`, loaded in memory.
class LockFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = ts_.NewBackend();
    ASSERT_TRUE(b.ok());
    b_ = *b;
    lock_ = std::make_unique<QkaNetworkLock>(*b_);
    auto mem = qka::ChonkMem();
    // The same key is the checkpoint's trusted key and its signer. Signatures by trusted_
    // therefore verify in these tests, while those by untrusted_ are well formed but refused.
    auto created =
        qka::Create(*mem, qka::testutil::CheckpointState({qka::testutil::TrustedKey(trusted_)}), qka::KeySigner(trusted_));
    ASSERT_TRUE(created.first.ok());
    qka::Authority auth = *created.first;
    lock_->WithLocked([&](QkaNetworkLock& q) {
      q.SetStateLocked(std::make_shared<QkaState>(QkaState{"p1", std::move(auth), mem, std::nullopt}));
    });
  }
  void TearDown() override {
    // The lock was built on a reference to the backend, so it goes first, while b_ is still alive.
    lock_.reset();
    b_->Shutdown();
  }

  static corvcfg::NodeView Peer(int64_t id, const key::NodePublic& k, std::vector<uint8_t> sig,
                                bool unsigned_peerapi_only = false) {
    corvcfg::Node n;
    n.ID = corvcfg::NodeID(id);
    n.StableID = corvcfg::StableNodeID(Sprintf("n%d", id));
    n.Key = k;
    n.KeySignature = std::move(sig);
    n.UnsignedPeerAPIOnly = unsigned_peerapi_only;
    return corvcfg::NodeView(std::move(n));
  }
  // The IDs of the peers left after the full-map filter.
  std::vector<int64_t> Filter(std::vector<corvcfg::NodeView> peers, corvcfg::NodeView self = {}) {
    netmap::NetworkMap nm;
    nm.Peers = std::move(peers);
    nm.SelfNode = std::move(self);
    lock_->WithLocked([&](QkaNetworkLock& q) { q.FilterNetmapLocked(nm); });
    std::vector<int64_t> ids;
    // The IDs keep the order the filter left, so comparing them with an ordered vector also checks
    // that survivors are not rearranged.
    for (const auto& p : *nm.Peers) ids.push_back(p->ID.value());
    return ids;
  }
  // An empty result has three possible causes: no state is loaded, no map has been filtered yet,
  // or the last one lost no peers.
  std::vector<int64_t> FilteredIDs() {
    std::vector<int64_t> ids;
    lock_->WithLocked([&](QkaNetworkLock& q) {
      auto st = q.StateLocked();
      if (st && st->filtered) {
        for (const auto& [id, _] : *st->filtered) ids.push_back(id.value());
      }
    });
    return ids;
  }
  int Logged(std::string_view s) { return ts_.log->Count(s); }

  testing::TestSystem ts_;
  std::shared_ptr<LocalBackend> b_;
  std::unique_ptr<QkaNetworkLock> lock_;
  key::NLPrivate trusted_ = qka::testutil::SeededNLKey(61);
  key::NLPrivate untrusted_ = qka::testutil::SeededNLKey(62);
};

TEST_F(LockFilterTest, FullMapTable) {
  const key::NLPrivate rot = qka::testutil::SeededNLKey(63);   // rotation key of peers 5 and 6
  const key::NLPrivate rot2 = qka::testutil::SeededNLKey(64);  // of peers 7 and 8
  // The argument is ignored: two calls of k(0) give two different keys, and the numbers are labels
  // for the reader.
  const auto k = [](int) { return qka::testutil::NewNodeKey(); };
  const key::NodePublic k1 = k(1), k2 = k(2), k3 = k(3), k4 = k(4);
  // Peer 5: one rotation from old5; peer 6: two rotations (old6a, old6b);
  // same rotation key: 6 wins.
  const key::NodePublic old5 = k(0), k5 = k(0), old6a = k(0), old6b = k(0), k6 = k(0);
  // Read from the inside out: trusted_ signs old5 and names rot as the key allowed to rotate it,
  // then rot signs the move to k5. The trusted key is not needed for the second step.
  const auto sig5 = RotationSig(rot, k5, DirectSig(trusted_, old5, rot.KeyID()));
  // Two nested rotations leave two previous keys, against one in sig5. Under the same rotation key
  // the longer chain wins, so peer 5 is dropped although its signature verifies.
  const auto sig6 = RotationSig(rot, k6, RotationSig(rot, old6b, DirectSig(trusted_, old6a, rot.KeyID())));
  // Peers 7 and 8: two rotations each under rot2: a tie, both go.
  const key::NodePublic k7 = k(0), k8 = k(0);
  const auto sig7 = RotationSig(rot2, k7, RotationSig(rot2, k(0), DirectSig(trusted_, k(0), rot2.KeyID())));
  const auto sig8 = RotationSig(rot2, k8, RotationSig(rot2, k(0), DirectSig(trusted_, k(0), rot2.KeyID())));
  // Peer 9 carries a good direct signature, but its key is one that peer 10
  // rotated away from.
  const key::NodePublic k9 = k(0), k10 = k(0);
  const key::NLPrivate rot3 = qka::testutil::SeededNLKey(65);
  const auto sig10 = RotationSig(rot3, k10, DirectSig(trusted_, k9, rot3.KeyID()));

  const std::vector<int64_t> kept = Filter({
      Peer(1, k1, DirectSig(trusted_, k1).Serialize()),    // signed
      Peer(2, k2, {}),                                      // unsigned
      Peer(3, k3, {}, true),                                // unsigned, peer API only
      Peer(4, k4, DirectSig(untrusted_, k4).Serialize()),  // signed by an untrusted key
      Peer(5, k5, sig5.Serialize()),
      Peer(6, k6, sig6.Serialize()),
      Peer(7, k7, sig7.Serialize()),
      Peer(8, k8, sig8.Serialize()),
      Peer(9, k9, DirectSig(trusted_, k9).Serialize()),
      Peer(10, k10, sig10.Serialize()),
  });
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 3, 6, 10}));
  EXPECT_THAT(FilteredIDs(), UnorderedElementsAreArray({2, 4, 5, 7, 8, 9}));
  EXPECT_EQ(Logged("Corvnet lock is dropping peer nodeid:2(n2) due to missing signature"), 1);
  // The expected text stops after the colon, so the wording of the verification error that follows
  // is left open.
  EXPECT_EQ(Logged("Corvnet lock is dropping peer nodeid:4(n4) due to failed signature check: "), 1);
  for (int id : {5, 7, 8, 9}) {
    EXPECT_EQ(Logged(Sprintf("Corvnet lock is dropping peer nodeid:%d(n%d) due to key rotation", id, id)), 1) << id;
  }
  EXPECT_EQ(Logged("have equally valid rotation signatures with the same wrapping pubkey, rejecting"), 1);

  // The filtered set follows the latest full map.
  EXPECT_EQ(Filter({Peer(1, k1, DirectSig(trusted_, k1).Serialize())}), std::vector<int64_t>{1});
  EXPECT_TRUE(FilteredIDs().empty());
}

// The peer-API-only exemption excuses a missing signature, not an obsolete key. Peer 1 would pass
// in a map of its own, but peer 2's signature in the same map shows that oldk was rotated away.
TEST_F(LockFilterTest, UnsignedPeerAPIOnlyPeerWithAnObsoleteKeyGoes) {
  const key::NLPrivate rot = qka::testutil::SeededNLKey(66);
  const key::NodePublic oldk = qka::testutil::NewNodeKey(), newk = qka::testutil::NewNodeKey();
  const auto sig = RotationSig(rot, newk, DirectSig(trusted_, oldk, rot.KeyID()));
  EXPECT_EQ(Filter({Peer(1, oldk, {}, true), Peer(2, newk, sig.Serialize())}), std::vector<int64_t>{2});
}

TEST_F(LockFilterTest, SelfNodeSignature) {
  const key::NodePublic self = qka::testutil::NewNodeKey();
  Filter({}, Peer(100, self, {}));
  EXPECT_EQ(lock_->HealthErr().Message(), "this node is locked out; it will not have connectivity until it is signed.");
  // The second map carries a good signature for the same key, which must clear the error the first
  // map raised.
  Filter({}, Peer(100, self, DirectSig(trusted_, self).Serialize()));
  EXPECT_FALSE(lock_->HealthErr());
}

TEST_F(LockFilterTest, WithoutAnAuthorityNothingChanges) {
  Filter({}, Peer(100, qka::testutil::NewNodeKey(), {}));
  // The error is raised first on purpose: without it, the check after the state is removed could
  // not tell a cleared error from one that was never set.
  ASSERT_TRUE(lock_->HealthErr());
  lock_->WithLocked([](QkaNetworkLock& q) { q.SetStateLocked(nullptr); });
  EXPECT_EQ(Filter({Peer(1, qka::testutil::NewNodeKey(), {})}), std::vector<int64_t>{1});
  EXPECT_FALSE(lock_->HealthErr());
  std::vector<netmap::NodeMutation> muts{netmap::NodeMutationUpsert{Peer(2, qka::testutil::NewNodeKey(), {})}};
  lock_->WithLocked([&](QkaNetworkLock& q) { muts = q.FilterDeltaMutsLocked(muts); });
  EXPECT_NE(muts[0].As<netmap::NodeMutationUpsert>(), nullptr);
}

// A refused upsert turns into a removal at the same position, so five mutations go in and five
// come out. Leaving the mutation out instead would keep an entry the peer already had from an
// earlier map. Mutations of other kinds pass through.
TEST_F(LockFilterTest, DeltaUpsertsAndRemovals) {
  const key::NodePublic good = qka::testutil::NewNodeKey(), bad = qka::testutil::NewNodeKey();
  std::vector<netmap::NodeMutation> muts{
      netmap::NodeMutationUpsert{Peer(1, good, DirectSig(trusted_, good).Serialize())},
      netmap::NodeMutationUpsert{Peer(2, bad, {})},
      netmap::NodeMutationUpsert{Peer(3, bad, DirectSig(untrusted_, bad).Serialize())},
      netmap::NodeMutationUpsert{Peer(4, bad, {}, true)},
      netmap::NodeMutationOnline{corvcfg::NodeID(5), true},
  };
  lock_->WithLocked([&](QkaNetworkLock& q) { muts = q.FilterDeltaMutsLocked(muts); });
  ASSERT_EQ(muts.size(), 5u);
  EXPECT_NE(muts[0].As<netmap::NodeMutationUpsert>(), nullptr);
  ASSERT_NE(muts[1].As<netmap::NodeMutationRemove>(), nullptr);
  EXPECT_EQ(muts[1].As<netmap::NodeMutationRemove>()->ID, corvcfg::NodeID(2));
  EXPECT_NE(muts[2].As<netmap::NodeMutationRemove>(), nullptr);
  EXPECT_NE(muts[3].As<netmap::NodeMutationUpsert>(), nullptr);
  EXPECT_NE(muts[4].As<netmap::NodeMutationOnline>(), nullptr);
  EXPECT_THAT(FilteredIDs(), UnorderedElementsAreArray({2, 3}));
  EXPECT_EQ(Logged("Corvnet lock is dropping delta-upserted peer nodeid:2(n2) due to missing signature"), 1);
  EXPECT_EQ(Logged("Corvnet lock is dropping delta-upserted peer nodeid:3(n3) due to failed signature check: "), 1);

  std::vector<netmap::NodeMutation> removal{netmap::NodeMutationRemove{corvcfg::NodeID(2)}};
  lock_->WithLocked([&](QkaNetworkLock& q) { removal = q.FilterDeltaMutsLocked(removal); });
  EXPECT_NE(removal[0].As<netmap::NodeMutationRemove>(), nullptr);
  // A removal that passes through also takes its peer out of the recorded set: {2, 3} becomes {3}.
  EXPECT_THAT(FilteredIDs(), UnorderedElementsAreArray({3}));
}

TEST(QkaStateFromPeer, AddressesAndSignature) {
  corvcfg::Node n;
  n.Name = "box.example.";
  n.ID = corvcfg::NodeID(7);
  n.Key = qka::testutil::NewNodeKey();
  n.Addresses = std::vector<netip::Prefix>{
      netip::MustParsePrefix("100.64.0.5/32"), netip::MustParsePrefix("fd7a:115c:a1e0::5/128"),
      netip::MustParsePrefix("100.64.0.0/24"),  // a route, not an address
      netip::MustParsePrefix("192.168.1.1/32"),  // not a mesh address
  };
  // These bytes do not decode as a signature. The conversion still fills in the other fields and
  // reports the kind as kInvalid.
  n.KeySignature = {0xff, 0x00};
  ipnstate::QKAPeer p = qkaStateFromPeer(n);
  EXPECT_EQ(p.Name, "box.example.");
  EXPECT_EQ(p.ID, corvcfg::NodeID(7));
  EXPECT_EQ(p.NodeKey, n.Key);
  ASSERT_TRUE(p.CorvaneIPs);
  EXPECT_EQ(*p.CorvaneIPs,
            (std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.5"), netip::MustParseAddr("fd7a:115c:a1e0::5")}));
  EXPECT_EQ(p.NodeKeySignature.SigKind, qka::SigKind::kInvalid);

  // No authority is loaded here: the conversion decodes the signature without judging whether its
  // signer is trusted.
  const key::NLPrivate k = qka::testutil::SeededNLKey(67);
  n.KeySignature = DirectSig(k, n.Key).Serialize();
  EXPECT_EQ(qkaStateFromPeer(n).NodeKeySignature.SigKind, qka::SigKind::kDirect);
}

TEST(SyncOfferAnswer, TooManyAUMsAreRefused) {
  corvcfg::QKASyncOfferResponse r;
  // The entries are empty because the check goes by count. Exactly 10000 is still accepted, and
  // one more is refused.
  r.MissingAUMs = std::vector<wire::Bytes>(kQKAMaxOfferAUMs);
  EXPECT_FALSE(CheckSyncOfferResponseSize(r));
  r.MissingAUMs->emplace_back();
  EXPECT_EQ(CheckSyncOfferResponseSize(r).Message(), "response too large: 10001 AUMs");
  // With the AUMs cleared, the 1001 ancestors alone must cause the refusal.
  r.MissingAUMs->clear();
  r.Ancestors = std::vector<std::string>(kQKAMaxOfferAncestors + 1);
  EXPECT_TRUE(CheckSyncOfferResponseSize(r));
}

}  // namespace
}  // namespace halvern::ipnlocal
