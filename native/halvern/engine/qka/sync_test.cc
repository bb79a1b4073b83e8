/*
 * Checks that offers describe a chain correctly, that the missing updates are the right ones, and
 * that two nodes exchanging them end up with the same head. Fixed cases use generated chains or a
 * small hand-built fork. The convergence test instead grows two random histories from one genesis,
 * swaps updates between them, and compares the result with a separate walk over everything both
 * stores hold. Keys and random generators are seeded, so a failing case can be repeated from its
 * seed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/sprintf.h"
#include "qka/authority.h"
#include "qka/aum_test_util.h"

namespace halvern::qka {
namespace {

using testutil::AddKeyAUM;
using testutil::CheckpointAUM;
using testutil::CheckpointState;
using testutil::NoOpAUM;
using testutil::RemoveKeyAUM;
using testutil::TrustedKey;
using ::testing::ElementsAreArray;

// Repeats one byte to make a hash that stands for an update the local store doesn't hold.
AUMHash SyncTestHash(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return AUMHash(b);
}

// An authority over a memory store holding chain, with the genesis as its
// oldest update.
struct SyncSide {
  std::shared_ptr<Mem> store = ChonkMem();
  Authority auth;

  // The chain must not be empty: its first update bootstraps the authority, and the rest is handed
  // over as one batch, in order from parent to child.
  explicit SyncSide(const std::vector<AUM>& chain) {
    auto a = Bootstrap(*store, chain[0], logger::Discard);
    HV_CHECK(a.ok(), "bootstrap failed");
    auth = *a;
    if (chain.size() > 1) HV_CHECK(!auth.Inform(*store, std::span<const AUM>(chain).subspan(1)), "inform failed");
  }
};

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : k1_(testutil::SeededNLKey(31)), k2_(testutil::SeededNLKey(32)) {}
  key::NLPrivate k1_, k2_;
};

TEST_F(SyncTest, Offers) {
  // Checkpoints only at the genesis: the offer holds just the oldest update.
  const std::vector<AUM> plain = testutil::LinearChain(15, 100, k1_);
  SyncSide a(plain);
  auto offer = a.auth.SyncOffer(*a.store);
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->Head, plain[14].Hash());
  EXPECT_THAT(offer->Ancestors, ElementsAreArray({plain[0].Hash()}));

  // A head that is a checkpoint comes first, then older checkpoints.
  const std::vector<AUM> cps = testutil::LinearChain(21, 10, k1_);
  // 21 updates with a checkpoint at every tenth give checkpoints at 0, 10 and 20, the last of
  // which is also the head.
  SyncSide b(cps);
  EXPECT_THAT(b.auth.SyncOffer(*b.store)->Ancestors,
              ElementsAreArray({cps[20].Hash(), cps[10].Hash(), cps[0].Hash()}));

  // Text forms.
  auto [head, ancestors] = FromSyncOffer(*offer);
  EXPECT_EQ(head, plain[14].Hash().String());
  auto back = ToSyncOffer(head, ancestors);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *offer);
  EXPECT_EQ(ToSyncOffer(head.substr(1), ancestors).error().Message(),
            "head.UnmarshalText: qka.AUMHash.UnmarshalText: text wrong length: 31, want 51");
  // Swapping one character keeps the length right, so the text fails on its alphabet. The good
  // first entry shows that the index in the message is that of the bad one.
  const std::vector<std::string> bad_second = {ancestors[0], "a" + ancestors[0].substr(1)};
  EXPECT_EQ(ToSyncOffer(head, bad_second).error().Message(),
            "ancestor[1].UnmarshalText: qka.AUMHash.UnmarshalText: illegal base32 data at input byte 0");
}

TEST_F(SyncTest, MissingUpdates) {
  // Checkpoints fall at 0, 10 and 20, and the head is at 25.
  const std::vector<AUM> chain = testutil::LinearChain(26, 10, k1_);
  SyncSide local(chain);
  const auto& L = local.auth;
  auto missing = [&](const SyncOffer& remote) { return L.MissingAUMs(*local.store, remote); };

  // Equal heads.
  auto none = missing(*L.SyncOffer(*local.store));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // One behind: exactly the head.
  auto one = missing({chain[24].Hash(), {chain[0].Hash()}});
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_THAT(*one, ElementsAreArray({chain[25]}));

  // An unknown head with a checkpoint of our chain: everything after it.
  const SyncOffer unknown_head{SyncTestHash(1), {chain[10].Hash(), SyncTestHash(2)}};
  auto isect = computeSyncIntersection(*local.store, *L.SyncOffer(*local.store), unknown_head);
  ASSERT_TRUE(isect.ok()) << isect.error().Message();
  EXPECT_FALSE(isect->upToDate);
  EXPECT_FALSE(isect->headIntersection.has_value());
  EXPECT_EQ(isect->tailIntersection, std::optional<AUMHash>(chain[10].Hash()));
  auto tail = missing(unknown_head);
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_THAT(*tail, ElementsAreArray(std::vector<AUM>(chain.begin() + 11, chain.end())));

  // Nothing shared.
  EXPECT_EQ(missing({SyncTestHash(1), {SyncTestHash(2)}}).error().Message(), "intersection: no intersection");
  // An offer without ancestors leaves nothing to try once its head is unknown, and gives the same
  // error as one whose ancestors are all unknown.
  EXPECT_TRUE(Is(computeSyncIntersection(*local.store, *L.SyncOffer(*local.store), {SyncTestHash(1), {}}).error(),
                 ErrNoIntersection()));

  // An offer longer than any honest one is refused before any work.
  SyncOffer huge{SyncTestHash(1), std::vector<AUMHash>(kMaxOfferAncestors + 1, chain[0].Hash())};
  EXPECT_EQ(missing(huge).error().Message(), "intersection: too many ancestors: 1002");
  // Exactly at the limit of 1001 the offer is accepted, which pins the boundary from both sides.
  huge.Ancestors.pop_back();
  EXPECT_TRUE(missing(huge).ok());
}

TEST_F(SyncTest, RemoteHeadOnABranchWeDoNotFollow) {
  // G <- 1 <- 2 <- 3, and 1 <- x, which loses to 2 (fewer votes).
  const AUM g = CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_), TrustedKey(k2_)}), {k1_});
  const AUM u1 = NoOpAUM(g.Hash(), {k1_});
  // Two signatures give this update the votes of both keys, against those of k2_ alone for x, so
  // the fork is decided by votes and not by hash order.
  const AUM u2 = NoOpAUM(u1.Hash(), {k1_, k2_});
  const AUM u3 = NoOpAUM(u2.Hash(), {k1_});
  const AUM x = NoOpAUM(u1.Hash(), {k2_});
  SyncSide local({g, u1, u2, u3, x});
  ASSERT_EQ(local.auth.Head(), u3.Hash());
  // The store knows x, but walking back from u3 never meets it, so the search falls back to the
  // genesis. The result therefore includes u1, which the remote side must already have as the
  // parent of x: sending too much is accepted.
  auto out = local.auth.MissingAUMs(*local.store, {x.Hash(), {g.Hash()}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_THAT(*out, ElementsAreArray({u1, u2, u3}));
}

// Walks from the genesis over every update either side holds, taking
// pickNextAUM's choice at each fork.
AUMHash PreferredHead(const AUM& genesis, const std::vector<AUM>& all) {
  std::map<AUMHash, std::vector<AUM>> children;
  // An update held by both nodes is listed twice under its parent. The copies are equal, so
  // whichever is picked leads to the same hash.
  for (const AUM& a : all) {
    if (auto p = a.Parent()) children[*p].push_back(a);
  }
  AUMHash cur = genesis.Hash();
  State state = genesis.State->cloneForUpdate(genesis);
  for (auto it = children.find(cur); it != children.end(); it = children.find(cur)) {
    const AUM next = pickNextAUM(state, it->second);
    // Dereferenced without a check because the updates come from stores whose authorities accepted
    // them.
    state = *state.applyVerifiedAUM(next);
    cur = next.Hash();
  }
  return cur;
}

class ConvergenceTest : public SyncTest {
 protected:
  struct Node {
    std::unique_ptr<SyncSide> side;
    std::vector<AUMHash> made;  // fork points to come back to
    // The two nodes count up from seeds far apart, so they don't add the same key independently.
    uint64_t next_key_seed;
  };

  // One random signed update on n, mostly on its head, sometimes forking
  // from an earlier update.
  void RandomUpdate(Node& n, std::mt19937_64& rng) {
    AUMHash parent = n.side->auth.Head();
    // Once the node has made updates, about one in four tries picks an earlier one as parent. That
    // pick may happen to be the current head, in which case no fork arises.
    if (!n.made.empty() && rng() % 4 == 0) parent = n.made[rng() % n.made.size()];
    // Taken at the chosen parent, not at the head: the keys trusted on a fork can differ, and the
    // signers must be trusted where the update attaches.
    auto state = computeStateAt(*n.side->store, kMaxIter, parent);
    ASSERT_TRUE(state.ok()) << state.error().Message();
    std::vector<key::NLPrivate> trusted;
    // Lookup by public key throws if the private key was never recorded, so a new key has to enter
    // privs_ before an update adds it.
    for (const Key& k : state->Keys) trusted.push_back(privs_.at(k.Public));
    std::shuffle(trusted.begin(), trusted.end(), rng);
    // Using two signers some of the time makes competing branches differ in votes as well as in
    // content.
    const size_t n_signers = trusted.size() > 1 && rng() % 3 == 0 ? 2 : 1;
    const std::vector<key::NLPrivate> signers(trusted.begin(), trusted.begin() + static_cast<ptrdiff_t>(n_signers));
    AUM u;
    switch (rng() % 3) {
      case 0:
        // With six keys trusted an addition turns into a removal, and with just one key left a
        // removal turns into a no-op. There is thus always a key left to sign the next update.
        if (trusted.size() < 6) {
          const key::NLPrivate k = testutil::SeededNLKey(n.next_key_seed++);
          privs_[k.KeyID()] = k;
          u = AddKeyAUM(parent, TrustedKey(k), signers);
          break;
        }
        [[fallthrough]];
      case 1:
        if (trusted.size() > 1) {
          u = RemoveKeyAUM(parent, trusted[rng() % trusted.size()].KeyID(), signers);
          break;
        }
        [[fallthrough]];
      default:
        u = NoOpAUM(parent, signers);
    }
    const AUM one[] = {u};
    // An update on a losing branch must be accepted too, even if the head doesn't move.
    ASSERT_FALSE(n.side->auth.Inform(*n.side->store, one));
    n.made.push_back(u.Hash());
  }

  // Sends what to is missing from from.
  void Send(Node& from, Node& to) {
    auto offer = to.side->auth.SyncOffer(*to.side->store);
    ASSERT_TRUE(offer.ok()) << offer.error().Message();
    auto missing = from.side->auth.MissingAUMs(*from.side->store, *offer);
    ASSERT_TRUE(missing.ok()) << missing.error().Message();
    if (!missing->empty()) {
      ASSERT_FALSE(to.side->auth.Inform(*to.side->store, *missing));
    }
  }

  std::map<qkatype::KeyID, key::NLPrivate> privs_;
};

TEST_F(ConvergenceTest, TwoAuthoritiesConverge) {
  for (uint64_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(Sprintf("seed %d", seed));
    std::mt19937_64 rng(seed);
    // Reset for each seed, as key generation restarts from the same numbers.
    privs_ = {{k1_.KeyID(), k1_}, {k2_.KeyID(), k2_}};
    const AUM genesis = CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_), TrustedKey(k2_)}), {k1_});
    // Both nodes start from the very same genesis; without it their chains would share no update
    // to sync from.
    Node a{std::make_unique<SyncSide>(std::vector<AUM>{genesis}), {}, 1000};
    Node b{std::make_unique<SyncSide>(std::vector<AUM>{genesis}), {}, 2000};
    // Between 0 and 7 updates are made. The wrapper is needed because a failed ASSERT inside the
    // helper returns only from the helper.
    for (uint64_t i = rng() % 8; i > 0; --i) ASSERT_NO_FATAL_FAILURE(RandomUpdate(a, rng));
    for (uint64_t i = rng() % 8; i > 0; --i) ASSERT_NO_FATAL_FAILURE(RandomUpdate(b, rng));

    // Stops as soon as the heads agree. Ten rounds without agreement are caught by the assertion
    // after the loop.
    for (int round = 0; round < 10 && a.side->auth.Head() != b.side->auth.Head(); ++round) {
      ASSERT_NO_FATAL_FAILURE(Send(a, b));
      ASSERT_NO_FATAL_FAILURE(Send(b, a));
    }
    ASSERT_EQ(a.side->auth.Head(), b.side->auth.Head());
    EXPECT_EQ(a.side->auth.state(), b.side->auth.state());

    std::vector<AUM> all;
    for (Node* n : {&a, &b}) {
      auto hashes = n->side->store->AllAUMs();
      ASSERT_TRUE(hashes.ok());
      for (const AUMHash& h : *hashes) all.push_back(*n->side->store->AUM(h));
    }
    // Equal heads alone could both be wrong, so the shared head must also be the one reached by
    // choosing among the updates of both stores together.
    EXPECT_EQ(a.side->auth.Head(), PreferredHead(genesis, all));
  }
}

}  // namespace
}  // namespace halvern::qka
