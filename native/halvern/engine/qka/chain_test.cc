/*
 * Tests fork choice, update verification, state computation and active chain selection, mostly on
 * memory stores and once on a file store with a damaged record. The fixture commits a checkpoint
 * genesis that trusts three keys, and tests build their updates on its hash. Many checks compare
 * error texts, so the wording and nesting of messages in chain selection are part of what is
 * tested.
 */
#include "qka/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/sprintf.h"
#include "qka/aum_test_util.h"

namespace halvern::qka {
namespace {

using testutil::AddKeyAUM;
using testutil::CheckpointAUM;
using testutil::CheckpointState;
using testutil::NoOpAUM;
using testutil::RemoveKeyAUM;
using testutil::TrustedKey;
using ::testing::StartsWith;

class ChainTest : public ::testing::Test {
 protected:
  // HV_CHECK is used because the ASSERT macros return from the enclosing function and do not
  // compile in a constructor. The cloned state carries the genesis hash as its last update, which
  // checkParent and fastForward need.
  ChainTest()
      : k1_(testutil::SeededNLKey(11)),
        k2_(testutil::SeededNLKey(12)),
        k3_(testutil::SeededNLKey(13)),
        outsider_(testutil::SeededNLKey(14)),
        genesis_(CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_), TrustedKey(k2_), TrustedKey(k3_)}),
                               {k1_})),
        store_(ChonkMem()) {
    const AUM g[] = {genesis_};
    HV_CHECK(!store_->CommitVerifiedAUMs(g), "commit");
    state_ = genesis_.State->cloneForUpdate(genesis_);
  }

  AUMHash G() const { return genesis_.Hash(); }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but keeps
  // running.
  void Commit(std::vector<AUM> aums) { ASSERT_FALSE(store_->CommitVerifiedAUMs(aums)); }

  // Members are initialised in the order declared here, and genesis_ is built from the keys, so
  // they must stay above it.
  key::NLPrivate k1_, k2_, k3_, outsider_;
  AUM genesis_;
  State state_;  // after the genesis
  std::shared_ptr<Mem> store_;
};

TEST_F(ChainTest, ForkChoice) {
  const AUM add = AddKeyAUM(G(), TrustedKey(outsider_), {k1_});
  const AUM add_other = AddKeyAUM(G(), TrustedKey(testutil::SeededNLKey(15)), {k1_});
  const AUM remove = RemoveKeyAUM(G(), k3_.KeyID(), {k2_});
  const AUM add_two_votes = AddKeyAUM(G(), TrustedKey(outsider_), {k1_, k2_});
  // Which of the two hashes is lower depends on the generated keys, so it is worked out at run
  // time.
  const AUM lower = add.Hash().bytes() < add_other.Hash().bytes() ? add : add_other;
  struct Case {
    const char* name;
    std::vector<AUM> candidates;
    AUM want;
  } cases[] = {
      {"removal first at equal weight", {add, remove}, remove},
      {"removal first, either order", {remove, add}, remove},
      {"lower hash at equal weight", {add, add_other}, lower},
      {"lower hash, either order", {add_other, add}, lower},
      {"two 1-vote keys beat one", {remove, add_two_votes}, add_two_votes},
      {"one candidate", {add}, add},
  };
  // The fifth case shows that weight goes before kind: signatures by k1_ and k2_ give the addition
  // weight 2, which beats the removal signed by k2_ alone.
  for (const Case& c : cases) {
    EXPECT_EQ(pickNextAUM(state_, c.candidates), c.want) << c.name;
  }

  // The store follows the same choice.
  Commit({add, remove});
  // Two heads are stored, but both lead back to the genesis, so there is one ancestor and no
  // conflict. The forward walk then picks the removal, which leaves two of the three keys.
  auto c = computeActiveChain(*store_, std::nullopt, kMaxIter);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Head, remove);
  EXPECT_EQ(c->Oldest, genesis_);
  EXPECT_EQ(c->state.Keys.size(), 2u);
}

// The check ends the process, so EXPECT_DEATH runs the call in a child process and matches its
// error output.
TEST_F(ChainTest, PickFromNothingIsAProgrammingError) {
  EXPECT_DEATH(pickNextAUM(state_, {}), "pickNextAUM called with empty candidate set");
}

TEST_F(ChainTest, Verify) {
  // The first signature is good in both updates, so the expected index 1 shows that checking goes
  // on past it.
  AUM untrusted_second = NoOpAUM(G(), {k1_, outsider_});
  AUM bad_second = NoOpAUM(G(), {k1_, k2_});
  bad_second.Signatures[1].Signature[0] ^= 1;
  AUM no_op = NoOpAUM(G(), {});
  // Its parent is never stored; checkParent compares hashes and reads no store.
  AUM other_parent = NoOpAUM(untrusted_second.Hash(), {k1_});
  const std::string wrong_parent = Sprintf("aum with parent %x cannot be applied to a state with parent %x",
                                           untrusted_second.Hash(), G());
  State one_key = CheckpointState({TrustedKey(k1_)});
  // Must equal the parent of the removal below, or checkParent would refuse the update before the
  // last-key rule is reached.
  one_key.LastAUMHash = G();
  struct Case {
    const char* name;
    AUM update;
    const State* state;
    std::string want;
  } cases[] = {
      {"second signature untrusted", untrusted_second, &state_, "bad keyID on signature 1: key not found"},
      {"second signature bad", bad_second, &state_, "signature 1: invalid signature"},
      {"unsigned", no_op, &state_, "unsigned AUM"},
      {"wrong parent", other_parent, &state_, wrong_parent},
      {"last key", RemoveKeyAUM(G(), k1_.KeyID(), {k1_}), &one_key, "cannot remove the last key in the state"},
      {"one of two keys", RemoveKeyAUM(G(), k3_.KeyID(), {k1_}), &state_, ""},
      {"static check first", AddKeyAUM(G(), Key(), {k1_}), &state_, "invalid: key votes must be non-zero"},
  };
  // An empty want means the update must be accepted; otherwise it is the start of the expected
  // message. In the last case a default Key has no votes, and the static check reports that before
  // any signature is looked at.
  for (const Case& c : cases) {
    const Error err = aumVerify(c.update, *c.state, false);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.want)) << c.name;
    }
  }
  // A genesis is not checked against a parent.
  EXPECT_FALSE(aumVerify(genesis_, *genesis_.State, true));
  EXPECT_EQ(aumVerify(genesis_, *genesis_.State, false).Message(), "aum has no parent");

  // The empty hash passed below does not matter: kind and length are refused before the signature
  // is verified. Dropping one byte of the 32 gives the 31 in the message.
  Key odd = TrustedKey(k1_);
  odd.Kind = KeyKind::kInvalid;
  EXPECT_EQ(signatureVerify(untrusted_second.Signatures[0], {}, odd).Message(), "unhandled key type: invalid");
  odd = TrustedKey(k1_);
  odd.Public.pop_back();
  EXPECT_EQ(signatureVerify(untrusted_second.Signatures[0], {}, odd).Message(), "ed25519 key has wrong length: 31");
}

TEST_F(ChainTest, StateAtACheckpointNeedsNoWalk) {
  State later = CheckpointState({TrustedKey(k2_)});
  // Names the genesis as parent, which the new store does not hold. The state comes from the
  // checkpoint itself, so the parent is not needed.
  const AUM cp = CheckpointAUM(G(), later, {k1_});
  // Only the checkpoint is stored: nothing before or after it is read.
  auto alone = ChonkMem();
  const AUM one[] = {cp};
  ASSERT_FALSE(alone->CommitVerifiedAUMs(one));
  auto s = computeStateAt(*alone, kMaxIter, cp.Hash());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  later.LastAUMHash = cp.Hash();
  EXPECT_EQ(*s, later);

  // Here the parent is looked up and not found, which makes the checkpoint both the oldest update
  // and the head.
  auto chain = computeActiveChain(*alone, std::nullopt, kMaxIter);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ(chain->Oldest, cp);
  EXPECT_EQ(chain->Head, cp);
}

TEST_F(ChainTest, IterationBound) {
  std::vector<AUM> links;
  AUMHash parent = G();
  for (int i = 0; i < kMaxIter; ++i) {
    links.push_back(NoOpAUM(parent, {k1_}));
    parent = links.back().Hash();
  }
  Commit(links);
  // 1999 links above the checkpoint pass; 2000 do not.
  auto ok = computeStateAt(*store_, kMaxIter, links[kMaxIter - 2].Hash());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->LastAUMHash, links[kMaxIter - 2].Hash());
  // The walk back visits all 2000 links and would need one more turn for the genesis. For the link
  // before it, the genesis is visited in the 2000th turn, just within the bound.
  EXPECT_EQ(computeStateAt(*store_, kMaxIter, links[kMaxIter - 1].Hash()).error().Message(),
            "iteration limit exceeded (2000)");
  // Pass 2000 does reach the genesis, but no pass is left to find that nothing moves any more.
  EXPECT_EQ(computeActiveChain(*store_, std::nullopt, kMaxIter).error().Message(),
            "computing candidates: iteration limit exceeded (2000)");
}

TEST_F(ChainTest, Genesis) {
  AUM update_key;
  update_key.MessageKind = AUMKind::kUpdateKey;
  update_key.KeyID = k1_.KeyID();
  update_key.Votes = 2;
  AUM add_key;
  add_key.MessageKind = AUMKind::kAddKey;
  add_key.Key = TrustedKey(k2_);
  auto s = ChonkMem();
  // Two separate histories, each a root without a parent and one child. None of them is signed,
  // which the store accepts because it checks no signatures.
  const AUM aums[] = {update_key, NoOpAUM(update_key.Hash(), {}), add_key, NoOpAUM(add_key.Hash(), {})};
  ASSERT_FALSE(s->CommitVerifiedAUMs(aums));
  // The walk back from the child ends at an update-key root, a kind that cannot start a history.
  EXPECT_THAT(computeStateAt(*s, kMaxIter, aums[1].Hash()).error().Message(),
              StartsWith("invalid genesis update: {MessageKind:update-key PrevAUMHash:<nil>"));
  // The add-key root is applied to an empty state, so its key is the only one trusted.
  auto from_add = computeStateAt(*s, kMaxIter, aums[3].Hash());
  ASSERT_TRUE(from_add.ok()) << from_add.error().Message();
  EXPECT_EQ(from_add->Keys, std::vector<Key>{TrustedKey(k2_)});

  // Two unrelated histories: which one is ours is unknown...
  EXPECT_EQ(computeActiveChain(*s, std::nullopt, kMaxIter).error().Message(),
            "computing ancestor: multiple distinct chains");
  // ...unless the recorded last active ancestor says so.
  auto chosen = computeActiveChain(*s, add_key.Hash(), kMaxIter);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_EQ(chosen->Head, aums[3]);
  // The flag decides between the candidates inside the call; the returned chain is a new one in
  // which it keeps its default.
  EXPECT_FALSE(chosen->chainsThroughActive);
}

TEST_F(ChainTest, EmptyStoreAndMissingHistory) {
  auto empty = ChonkMem();
  EXPECT_EQ(computeActiveChain(*empty, std::nullopt, kMaxIter).error().Message(),
            "no chain candidates in AUM storage");
  EXPECT_TRUE(computeStateAt(*empty, kMaxIter, G()).error() == ErrNotExist());
  State no_last;
  EXPECT_EQ(fastForward(*empty, kMaxIter, no_last, nullptr).error().Message(), "invalid initial state");

  // A parent that is missing on a path that must be read.
  const AUM orphan = NoOpAUM(NoOpAUM(G(), {k1_}).Hash(), {k1_});
  const AUM o[] = {orphan};
  ASSERT_FALSE(empty->CommitVerifiedAUMs(o));
  EXPECT_EQ(computeStateAt(*empty, kMaxIter, orphan.Hash()).error().Message(),
            Sprintf("reading parent (%v): file does not exist", *orphan.Parent()));
}

TEST_F(ChainTest, StorageFailuresNameTheHash) {
  testutil::ScopedTempDir dir;
  auto fs = ChonkDir(dir.path() + "/chonk");
  ASSERT_TRUE(fs.ok());
  const AUM child = NoOpAUM(G(), {k1_});
  const AUM both[] = {genesis_, child};
  ASSERT_FALSE((*fs)->CommitVerifiedAUMs(both));
  // The index must exist before the file is damaged: the child is then still listed under the
  // genesis, and the failure comes from reading its record, not from building the index.
  ASSERT_TRUE((*fs)->Heads().ok());  // builds the index
  std::ofstream((*fs)->filename(child.Hash()), std::ios::trunc) << "junk";
  // %X prints the hash's text form byte by byte in upper-case hex, so a "K" appears as 4B. The
  // inner message uses %x for the same hash.
  const std::string text = G().String();
  std::string upper_hex;
  for (char c : text) upper_hex += Sprintf("%02X", static_cast<int>(c));
  EXPECT_THAT(fastForward(**fs, kMaxIter, state_, nullptr).error().Message(),
              StartsWith(Sprintf("getting children of %s: reading child 0 of %x: ", upper_hex, G())));
}

}  // namespace
}  // namespace halvern::qka
