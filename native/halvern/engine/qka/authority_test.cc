/*
 * Runs an authority against an in-memory store through its whole life: bootstrapping from a
 * genesis checkpoint, applying updates, choosing between forks, checking node-key signatures,
 * revoking keys retroactively and compacting. Most tests share a genesis that trusts two keys,
 * link each further update to its parent's hash and hand the batch to the authority together with
 * the store. The authority holds the head and the computed state while the store holds the
 * records, so the tests look at both. Many error texts are compared in full, so rewording a
 * message fails here.
 */
#include "qka/authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/sprintf.h"
#include "qka/aum_test_util.h"
#include "qka/qka_test_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::qka {
namespace {

using testutil::AddKeyAUM;
using testutil::CheckpointAUM;
using testutil::CheckpointState;
using testutil::NoOpAUM;
using testutil::RemoveKeyAUM;
using testutil::TrustedKey;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AuthorityTest : public ::testing::Test {
 protected:
  AuthorityTest()
      : k1_(testutil::SeededNLKey(21)),
        k2_(testutil::SeededNLKey(22)),
        k3_(testutil::SeededNLKey(23)),
        outsider_(testutil::SeededNLKey(24)),
        genesis_(CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_), TrustedKey(k2_)}), {k1_})),
        store_(ChonkMem()) {}

  // Call this once per test: Bootstrap refuses a store that already holds records, even when given
  // the same genesis again.
  Authority Boot() {
    auto a = Bootstrap(*store_, genesis_, logger::Discard);
    HV_CHECK(a.ok(), "bootstrap failed");
    return *a;
  }
  AUMHash G() const { return genesis_.Hash(); }
  // Looks the record up by hash, so it is also true for an update on a branch that the authority
  // does not follow.
  bool Stored(const AUM& a) { return store_->AUM(a.Hash()).ok(); }

  // The order matters: members are initialised as declared, and genesis_ is built and signed with
  // the keys above it. k3_ and outsider_ are not in the genesis.
  key::NLPrivate k1_, k2_, k3_, outsider_;
  AUM genesis_;
  std::shared_ptr<Mem> store_;
};

TEST_F(AuthorityTest, Bootstrap) {
  std::vector<std::string> lines;
  const logger::Logf logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  auto a = Bootstrap(*store_, genesis_, logf);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Head(), G());
  // No IDs were passed to CheckpointState, so these are its defaults.
  EXPECT_EQ(a->StateIDs(), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(*store_->LastActiveAncestor(), std::optional<AUMHash>(G()));
  // Trust on first use: what to compare is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("qlpub:" + HexEncode(k1_.KeyID()) + " qlpub:" + HexEncode(k2_.KeyID())));
  EXPECT_THAT(lines[0], HasSubstr("state ID 1-2"));
  EXPECT_EQ(Bootstrap(*store_, genesis_, logger::Discard).error().Message(), "corvchonk is not empty");

  // With its parent cleared the add-key could pass for a first record, which leaves its message
  // kind as the reason for the refusal.
  AUM add_key = AddKeyAUM(G(), TrustedKey(k3_), {k1_});
  add_key.PrevAUMHash = PrevAUMHash();
  AUM stateless = genesis_;
  stateless.State.reset();
  const struct {
    AUM genesis;
    std::string want;
  } cases[] = {
      {add_key, "bootstrap AUMs must be checkpoint messages, got add-key"},
      {stateless, "bootstrap AUM is missing state"},
      {CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_)}), {outsider_}),
       "invalid bootstrap: bad keyID on signature 0: key not found"},
      {CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_)}), {}), "invalid bootstrap: unsigned AUM"},
  };
  // The outsider_ case shows that a genesis has to be signed by a key from its own state. Each
  // case gets a new store, so an empty Heads() proves that the refused genesis was not written.
  for (const auto& c : cases) {
    auto empty = ChonkMem();
    EXPECT_EQ(Bootstrap(*empty, c.genesis, logger::Discard).error().Message(), c.want);
    EXPECT_TRUE(empty->Heads()->empty());
  }
}

TEST_F(AuthorityTest, CreateAndOpen) {
  const KeySigner signer(k1_);
  auto [created, genesis] = Create(*store_, *genesis_.State, signer);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(genesis, genesis_);  // same state, same deterministic signature
  auto opened = Open(*store_);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->Head(), created->Head());
  EXPECT_EQ(opened->Keys(), genesis_.State->Keys);
  EXPECT_TRUE(opened->KeyTrusted(k2_.KeyID()));
  EXPECT_FALSE(opened->KeyTrusted(outsider_.KeyID()));

  // The signed genesis comes back even when storing it is refused, so the second value is filled
  // here. With the invalid state below there is nothing to sign and it stays an empty AUM.
  auto [again, signed_again] = Create(*store_, *genesis_.State, signer);
  EXPECT_EQ(again.error().Message(), "corvchonk is not empty");
  EXPECT_EQ(signed_again, genesis_);
  State bad = *genesis_.State;
  bad.DisablementValues.clear();
  auto [invalid, none] = Create(*ChonkMem(), bad, signer);
  EXPECT_EQ(invalid.error().Message(), "invalid state: checkpoint state: at least one disablement secret required");
  EXPECT_EQ(none, AUM());
  EXPECT_THAT(Open(*ChonkMem()).error().Message(),
              StartsWith("active chain: no chain candidates in AUM storage"));
}

// The second call passes updates that are already stored, and must end at the same head and state
// as the first.
TEST_F(AuthorityTest, InformTwiceChangesNothing) {
  Authority a = Boot();
  const AUM u1 = AddKeyAUM(G(), TrustedKey(k3_), {k1_});
  // Signed by k3_, which is trusted only once u1 has been applied. The batch therefore verifies
  // only if each update is checked against the state its parent left.
  const AUM u2 = NoOpAUM(u1.Hash(), {k3_});
  const AUM both[] = {u1, u2};
  auto first = a.InformIdempotent(*store_, both);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Head(), u2.Hash());
  EXPECT_EQ(first->oldestAncestor(), genesis_);
  EXPECT_EQ(a.Head(), G());  // the receiver is unchanged
  auto second = first->InformIdempotent(*store_, both);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Head(), u2.Hash());
  EXPECT_EQ(second->state(), first->state());
  // Two genesis keys plus k3_: the add-key was not applied a second time.
  EXPECT_EQ(first->Keys().size(), 3u);
}

TEST_F(AuthorityTest, InformAForkRecomputesFromStorage) {
  Authority a = Boot();
  const AUM ua = AddKeyAUM(G(), TrustedKey(k3_), {k1_});
  const AUM ub = NoOpAUM(ua.Hash(), {k1_});
  // Shares its parent with ua, which makes the genesis the fork point.
  const AUM uc = RemoveKeyAUM(G(), k2_.KeyID(), {k1_});
  const AUM all[] = {ua, ub, uc};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(a.Inform(*store_, all));
  // The branch that loses is stored as well, so a later Inform can weigh it again.
  EXPECT_TRUE(Stored(ua) && Stored(ub) && Stored(uc));
  // Equal weight at the fork: the removal is followed.
  EXPECT_EQ(a.Head(), uc.Hash());
  EXPECT_EQ(a.Keys(), std::vector<Key>{TrustedKey(k1_)});

  // A heavier branch takes over.
  const AUM heavy = NoOpAUM(ua.Hash(), {k1_, k3_});
  // heavy has two signatures but sits below ua. The choice at the genesis is between ua and uc
  // themselves, each signed by k1_ alone, so weight further down does not count there.
  const AUM h[] = {heavy};
  ASSERT_FALSE(a.Inform(*store_, h));
  EXPECT_EQ(a.Head(), uc.Hash());  // the fork is still decided at the genesis
  // A direct child of the genesis with two signatures against one each for ua and uc, so this one
  // does win the choice at the fork.
  const AUM heavier_root = AddKeyAUM(G(), TrustedKey(outsider_), {k1_, k2_});
  const AUM r[] = {heavier_root};
  ASSERT_FALSE(a.Inform(*store_, r));
  EXPECT_EQ(a.Head(), heavier_root.Hash());
}

TEST_F(AuthorityTest, FailedInformCommitsNothing) {
  Authority a = Boot();
  // Never passed to Inform, so the parent of orphan is neither in the store nor in the batch.
  const AUM unseen = NoOpAUM(G(), {k2_});
  const AUM orphan = NoOpAUM(unseen.Hash(), {k1_});
  const AUM u1 = AddKeyAUM(G(), TrustedKey(k3_), {k1_});
  const AUM u2 = NoOpAUM(u1.Hash(), {k3_});
  // Its parents are fine, and only the signature by a key that was never added makes it fail.
  const AUM bad = NoOpAUM(u2.Hash(), {outsider_});
  AUM parentless = NoOpAUM(G(), {k1_});
  parentless.PrevAUMHash = PrevAUMHash();
  const struct {
    std::vector<AUM> updates;
    std::string want;
  } cases[] = {
      {{}, "inform called with empty slice"},
      {{orphan}, "update 0 computing state: file does not exist"},
      {{u1, u2, bad}, "update 2 invalid: bad keyID on signature 0: key not found"},
      {{u1, parentless}, "update 1: missing parent"},
      {{u1, AddKeyAUM(u1.Hash(), TrustedKey(k3_), {k1_})}, "update 1 cannot be applied: key already exists"},
  };
  // The number in a message is the zero-based position in the batch. In the third case u1 and u2
  // pass, bad fails as update 2, and the head must still be the genesis.
  for (const auto& c : cases) {
    EXPECT_EQ(a.Inform(*store_, c.updates).Message(), c.want);
    EXPECT_EQ(a.Head(), G());
  }
  // u1 led three of the refused batches, so a single early write in any of them would show up
  // here.
  EXPECT_FALSE(Stored(u1) || Stored(u2) || Stored(orphan));
}

TEST_F(AuthorityTest, NodeKeyAuthorization) {
  Authority a = Boot();
  const key::NodePublic node = testutil::NewNodeKey();
  const auto direct = testutil::DirectSig(k2_, node).Serialize();
  auto ok = a.NodeKeyAuthorizedWithDetails(node, direct);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // A direct signature succeeds with no details to report, which is why the result is ok but holds
  // an empty optional.
  EXPECT_FALSE(ok->has_value());
  EXPECT_FALSE(a.NodeKeyAuthorized(node, direct));
  EXPECT_EQ(a.NodeKeyAuthorized(node, testutil::DirectSig(outsider_, node).Serialize()).Message(),
            "key: key not found");
  // The signature covers one node key, so it is refused for another even though k2_ is trusted.
  EXPECT_EQ(a.NodeKeyAuthorized(testutil::NewNodeKey(), direct).Message(), "signature does not authorize nodeKey");
  // A credential is refused before its key is looked up: this one is not trusted.
  const auto credential = testutil::CredentialSig(outsider_, k3_.KeyID()).Serialize();
  EXPECT_EQ(a.NodeKeyAuthorized(node, credential).Message(),
            "credential signatures cannot authorize nodes on their own");
  // A lone 0xff byte is no complete CBOR item, so decoding fails before any key or signature is
  // looked at.
  EXPECT_THAT(a.NodeKeyAuthorized(node, testutil::Bytes("\xff")).Message(), StartsWith("unserialize: "));
}

TEST_F(AuthorityTest, RetroactiveRevocation) {
  Authority a = Boot();
  const AUM u1 = AddKeyAUM(G(), TrustedKey(k3_), {k1_});
  const AUM u2 = NoOpAUM(u1.Hash(), {k3_});
  const AUM both[] = {u1, u2};
  ASSERT_FALSE(a.Inform(*store_, both));
  // outsider_ was never trusted. It is listed to show that such an ID does not stop the revocation
  // of k3_.
  const std::vector<qkatype::KeyID> compromised = {k3_.KeyID(), outsider_.KeyID()};

  // The compromised key came after the genesis: fork from there, without it.
  auto [rev, err] = a.MakeRetroactiveRevocation(*store_, compromised, k1_.KeyID(), AUMHash());
  // The empty hash passed as the last argument asks for the fork point to be found from the listed
  // keys. k3_ arrived with u1, so the search has to go back to u1's parent, the genesis.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rev.MessageKind, AUMKind::kCheckpoint);
  EXPECT_EQ(rev.Parent(), std::optional<AUMHash>(G()));
  // The checkpoint is returned unsigned. It takes effect only after the caller has added
  // signatures and passed it to Inform.
  EXPECT_TRUE(rev.Signatures.empty());
  ASSERT_TRUE(rev.State.has_value());
  EXPECT_FALSE(rev.State->LastAUMHash.has_value());
  EXPECT_EQ(rev.State->Keys, (std::vector<Key>{TrustedKey(k1_), TrustedKey(k2_)}));

  // Signed by more votes than the branch it replaces, it becomes the head.
  const AUM recovery[] = {testutil::Signed(rev, {k1_, k2_})};
  // At the genesis the choice is now between u1, signed by k1_, and the recovery checkpoint,
  // signed by k1_ and k2_.
  ASSERT_FALSE(a.Inform(*store_, recovery));
  EXPECT_EQ(a.Head(), recovery[0].Hash());
  EXPECT_FALSE(a.KeyTrusted(k3_.KeyID()));

  // A given fork point needs no key to be trusted now; untrusted IDs are skipped.
  const std::vector<qkatype::KeyID> untrusted = {outsider_.KeyID()};
  auto [given, given_err] = a.MakeRetroactiveRevocation(*store_, untrusted, k1_.KeyID(), u2.Hash());
  EXPECT_FALSE(given_err);
  EXPECT_EQ(given.Parent(), std::optional<AUMHash>(u2.Hash()));
  // Two keys, although k3_ was trusted at u2: the new state follows the current head, not the
  // state at the given fork point.
  EXPECT_EQ(given.State->Keys.size(), 2u);
  EXPECT_EQ(a.MakeRetroactiveRevocation(*store_, untrusted, k1_.KeyID(), AUMHash()).second.Message(),
            "no provided key is currently trusted");
  // These are all the keys the current state trusts, so removing them would leave a checkpoint
  // without keys.
  const std::vector<qkatype::KeyID> everyone = {k1_.KeyID(), k2_.KeyID()};
  EXPECT_EQ(a.MakeRetroactiveRevocation(*store_, everyone, k1_.KeyID(), u2.Hash()).second.Message(),
            "cannot revoke all trusted keys");
}

TEST_F(AuthorityTest, FindParentForRewrite) {
  // G(k1) <- a: add k2 <- b: add k3 <- c.
  auto store = ChonkMem();
  // A separate store and genesis are needed because the fixture's genesis already trusts k2_,
  // while this walk depends on k2_ arriving later.
  const AUM g = CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k1_)}), {k1_});
  auto auth = Bootstrap(*store, g, logger::Discard);
  ASSERT_TRUE(auth.ok());
  const AUM ua = AddKeyAUM(g.Hash(), TrustedKey(k2_), {k1_});
  const AUM ub = AddKeyAUM(ua.Hash(), TrustedKey(k3_), {k1_});
  const AUM uc = NoOpAUM(ub.Hash(), {k3_});
  const AUM all[] = {ua, ub, uc};
  ASSERT_FALSE(auth->Inform(*store, all));
  // The list names the keys to get rid of, and the last argument is a key that should be trusted
  // at the result. Walking back from c, both c and b still trust k3_; a trusts k2_ but not k3_, so
  // a is the answer.
  const std::vector<qkatype::KeyID> k3 = {k3_.KeyID()};
  const std::vector<qkatype::KeyID> k1 = {k1_.KeyID()};
  // The newest update before k3 where k2 was trusted.
  EXPECT_EQ(*auth->findParentForRewrite(*store, k3, k2_.KeyID()), ua.Hash());
  // k1 was trusted from the genesis on: the walk ends there.
  EXPECT_EQ(*auth->findParentForRewrite(*store, k1, k2_.KeyID()), g.Hash());
}

TEST_F(AuthorityTest, CompactMovesTheOldestAncestor) {
  auto clock = qvtime::FakeClock::New();
  // The store and Compact share one fake clock, so the age of a record is measured on the same
  // time line that the test moves forward.
  auto store = ChonkMem(clock);
  const std::vector<AUM> chain = testutil::LinearChain(30, 10, k1_);
  auto auth = Bootstrap(*store, chain[0], logger::Discard);
  ASSERT_TRUE(auth.ok());
  // Skips chain[0], which Bootstrap has already stored.
  ASSERT_FALSE(auth->Inform(*store, std::span<const AUM>(chain).subspan(1)));
  EXPECT_EQ(auth->Head(), chain[29].Hash());
  // Makes every record 48 hours old, past the 24 hour MinAge below, so age does not hold
  // compaction back.
  clock->Advance(48 * kHour);
  CompactOptions opts;
  opts.MinChain = 5;
  opts.MinAge = 24 * kHour;
  opts.Clock = clock;
  ASSERT_FALSE(auth->Compact(*store, opts));
  // MinChain is a lower bound: with the head at index 29, records 20 to 29 stay, which is ten and
  // not five.
  EXPECT_EQ(auth->oldestAncestor(), chain[20]);
  // Opening rebuilds the authority from the store alone, which shows that the records left behind
  // are enough to reach the same head and state.
  auto reopened = Open(*store);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_EQ(reopened->Head(), chain[29].Hash());
  EXPECT_EQ(reopened->oldestAncestor(), chain[20]);
  EXPECT_EQ(reopened->state(), auth->state());
}

}  // namespace
}  // namespace halvern::qka
