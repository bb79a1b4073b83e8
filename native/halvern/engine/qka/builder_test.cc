/*
 * Builds updates with a builder, then mostly feeds them back to the authority to show that they
 * are accepted, covering key changes, the key limit, the checkpoint rule and a head that moved in
 * between. A second fixture covers signed device links, which it assembles by hand from an
 * authority's HMAC and then has validated. Both fixtures bootstrap an in-memory store, and a store
 * can be bootstrapped only once, so a test that needs another chain replaces the store first.
 */
#include "qka/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/sprintf.h"
#include "net/httpapi/httpapi.h"
#include "qka/authority.h"
#include "qka/aum_test_util.h"
#include "qka/qka_test_util.h"

namespace halvern::qka {
namespace {

using testutil::CheckpointAUM;
using testutil::CheckpointState;
using testutil::NoOpAUM;
using testutil::TrustedKey;
using ::testing::HasSubstr;

class BuilderTest : public ::testing::Test {
 protected:
  BuilderTest() : k1_(testutil::SeededNLKey(31)), k2_(testutil::SeededNLKey(32)), k3_(testutil::SeededNLKey(33)) {}

  // Bootstraps store_ from a genesis trusting keys, then stores no-ops
  // signed by k1_ on top of it.
  Authority Chain(std::vector<Key> keys, int noops) {
    // keys has to contain k1_, because k1_ signs both the genesis and the no-ops.
    const AUM genesis = CheckpointAUM(std::nullopt, CheckpointState(std::move(keys)), {k1_});
    auto a = Bootstrap(*store_, genesis, logger::Discard);
    HV_CHECK(a.ok(), "bootstrap failed");
    std::vector<AUM> more;
    AUMHash parent = genesis.Hash();
    for (int i = 0; i < noops; ++i) {
      more.push_back(NoOpAUM(parent, {k1_}));
      // Each no-op names the one before it as parent, so the result is a single chain without
      // forks.
      parent = more.back().Hash();
    }
    // Inform reports an error for an empty batch, so it is skipped when no no-ops were asked for.
    if (!more.empty()) HV_CHECK(!a->Inform(*store_, more), "inform failed");
    return *a;
  }
  std::shared_ptr<const Signer> S(const key::NLPrivate& k) { return std::make_shared<KeySigner>(k); }

  key::NLPrivate k1_, k2_, k3_;
  std::shared_ptr<Mem> store_ = ChonkMem();
};

TEST_F(BuilderTest, AddAndRemoveKeys) {
  Authority a = Chain({TrustedKey(k1_)}, 0);
  UpdateBuilder b = a.NewUpdater(S(k1_));
  // Already trusted: nothing is built.
  Error dup = b.AddKey(TrustedKey(k1_));
  EXPECT_EQ(dup.Message(), "cannot add key qlpub:" + HexEncode(k1_.KeyID()) + ": already exists");
  ASSERT_FALSE(b.AddKey(TrustedKey(k2_)));
  ASSERT_FALSE(b.AddKey(TrustedKey(k3_)));
  // The seed 99 key is not in the state, so this builds nothing. Together with the duplicate above
  // it must leave no trace in the two updates counted below.
  EXPECT_THAT(b.RemoveKey(testutil::SeededNLKey(99).KeyID()).Message(), HasSubstr("failed reading key "));
  auto out = b.Finalize(*store_);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);  // no checkpoint: the head is the genesis
  EXPECT_EQ((*out)[0].MessageKind, AUMKind::kAddKey);
  // The first update hangs on the authority's head and the second on the first, although neither
  // has been stored yet.
  EXPECT_EQ((*out)[0].Parent(), std::optional<AUMHash>(a.Head()));
  EXPECT_EQ((*out)[1].Parent(), std::optional<AUMHash>((*out)[0].Hash()));
  EXPECT_EQ((*out)[1].Signatures.size(), 1u);
  // The signatures are good enough for the authority.
  ASSERT_FALSE(a.Inform(*store_, *out));
  EXPECT_EQ(a.Keys().size(), 3u);

  // A new builder is needed: the head moved with the Inform above, and a builder keeps the head it
  // started from.
  UpdateBuilder r = a.NewUpdater(S(k1_));
  ASSERT_FALSE(r.RemoveKey(k2_.KeyID()));
  auto removed = r.Finalize(*store_);
  ASSERT_TRUE(removed.ok());
  ASSERT_FALSE(a.Inform(*store_, *removed));
  EXPECT_FALSE(a.KeyTrusted(k2_.KeyID()));
}

TEST_F(BuilderTest, MaximumNumberOfKeys) {
  std::vector<Key> keys;
  // Seeds from 1000 up stay clear of the fixture's own keys, so the list has no duplicates.
  for (size_t i = 0; i < kMaxStateKeys; ++i) keys.push_back(TrustedKey(testutil::SeededNLKey(1000 + i)));
  // Replaces an entry instead of adding one: the genesis signer becomes trusted while the count
  // stays exactly at the limit.
  keys[0] = TrustedKey(k1_);
  Authority a = Chain(keys, 0);
  UpdateBuilder b = a.NewUpdater(S(k1_));
  EXPECT_EQ(b.AddKey(TrustedKey(k2_)).Message(),
            "cannot add key qlpub:" + HexEncode(k2_.KeyID()) + ": maximum number of keys reached");
}

TEST_F(BuilderTest, CheckpointRule) {
  // The AddKey made in each case counts too. 48 stored no-ops plus that one give 49, below
  // kCheckpointEvery; 49 plus one give 50, and the checkpoint is due.
  struct Case {
    const char* name;
    int noops;    // stored after the genesis
    bool due;
  };
  const Case cases[] = {
      {"head is a checkpoint", 0, false},
      {"48 after the genesis", 48, false},
      {"49 after the genesis", 49, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Chain bootstraps store_, which would be refused on the store left by the previous case.
    store_ = ChonkMem();
    Authority a = Chain({TrustedKey(k1_)}, c.noops);
    UpdateBuilder b = a.NewUpdater(S(k1_));
    ASSERT_FALSE(b.AddKey(TrustedKey(k2_)));
    auto out = b.Finalize(*store_);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_EQ(out->size(), c.due ? 2u : 1u);
    if (!c.due) continue;
    const AUM& cp = (*out)[1];
    EXPECT_EQ(cp.MessageKind, AUMKind::kCheckpoint);
    EXPECT_EQ(cp.Parent(), std::optional<AUMHash>((*out)[0].Hash()));
    ASSERT_EQ(cp.Signatures.size(), 1u);
    ASSERT_TRUE(cp.State);
    // The state inside a checkpoint carries no last update hash, even though it was computed by
    // applying updates.
    EXPECT_FALSE(cp.State->LastAUMHash);
    // k1_ and k2_: the checkpoint includes the add-key built just before it, not only what the
    // authority knew.
    EXPECT_EQ(cp.State->Keys.size(), 2u);
    ASSERT_FALSE(a.Inform(*store_, *out));
    EXPECT_EQ(a.Head(), cp.Hash());
  }
}

// With nothing pending the count starts at 0 and reaches 50 on the stored no-ops alone, so
// Finalize returns a checkpoint that no key change asked for.
TEST_F(BuilderTest, NoUpdatesOnALongChainGiveALoneCheckpoint) {
  Authority a = Chain({TrustedKey(k1_)}, 50);
  auto out = a.NewUpdater(S(k1_)).Finalize(*store_);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].MessageKind, AUMKind::kCheckpoint);
}

TEST_F(BuilderTest, HeadMovedAfterTheBuilderWasMade) {
  Authority a = Chain({TrustedKey(k1_)}, 0);
  const AUMHash was = a.Head();
  UpdateBuilder b = a.NewUpdater(S(k1_));
  ASSERT_FALSE(b.AddKey(TrustedKey(k2_)));
  const AUM noop = NoOpAUM(a.Head(), {k1_});
  // The builder points at this same authority, so Finalize sees the new head, while the update
  // already built still names the old one as its parent.
  ASSERT_FALSE(a.Inform(*store_, std::vector<AUM>{noop}));
  auto out = b.Finalize(*store_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            Sprintf("updates no longer apply to head: based on %x but head is %x", was, noop.Hash()));
  // Formatting a hash with %x gives the hex of its text form, not of its raw bytes.
  EXPECT_THAT(out.error().Message(), HasSubstr(HexEncode(was.String())));
}

// The builder applies the removal to its own copy of the state without complaint. The rule that
// one key must remain is enforced when the authority is informed, and its own state then stays as
// it was.
TEST_F(BuilderTest, RemovingTheLastKeyIsRefusedByTheAuthority) {
  Authority a = Chain({TrustedKey(k1_)}, 0);
  UpdateBuilder b = a.NewUpdater(S(k1_));
  ASSERT_FALSE(b.RemoveKey(k1_.KeyID()));
  auto out = b.Finalize(*store_);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT(a.Inform(*store_, *out).Message(), HasSubstr("cannot remove the last key in the state"));
  EXPECT_TRUE(a.KeyTrusted(k1_.KeyID()));
}

class DeeplinkTest : public ::testing::Test {
 protected:
  DeeplinkTest() {
    // The two numbers are the state IDs. Failures bootstraps a second authority with the same key
    // and a different first ID to show that links do not carry over.
    auto a = Bootstrap(*store_, CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k_)}, 0x0123456789abcdefULL, 7), {k_}),
                       logger::Discard);
    HV_CHECK(a.ok(), "bootstrap failed");
    auth_ = *a;
  }
  // Returns a link whose HMAC comes from signer. The HMAC is taken over the plain values, while
  // the query holds them escaped, so "my box" is signed but "my+box" is sent. Without an OS the
  // parameter is left out and an empty name is signed. upper changes only the case of the hex
  // digits.
  std::string Link(const Authority& signer, std::string path, bool with_os = true, bool upper = false) {
    const std::string os = with_os ? "linux" : "";
    std::string hm = HexEncode(signer.generateHMAC(nk_, tp_, "my box", os, em_));
    if (upper) {
      for (char& c : hm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string q = "nk=" + httpapi::QueryEscape(nk_) + "&tp=" + httpapi::QueryEscape(tp_) + "&dn=my+box";
    if (with_os) q += "&os=linux";
    q += "&em=" + httpapi::QueryEscape(em_) + "&hm=" + hm;
    return "corvane://sign-device" + path + "?" + q;
  }

  key::NLPrivate k_ = testutil::SeededNLKey(41);
  std::shared_ptr<Mem> store_ = ChonkMem();
  Authority auth_;
  std::string nk_ = "nodekey:" + std::string(64, 'a');
  std::string tp_ = "qlpub:" + std::string(64, 'b');
  std::string em_ = "user@example.com";
};

// All four combinations must validate: a missing OS reads as empty, and the HMAC is accepted in
// either hex case.
TEST_F(DeeplinkTest, Valid) {
  for (bool with_os : {true, false}) {
    for (bool upper : {false, true}) {
      DeeplinkValidationResult r = auth_.ValidateDeeplink(Link(auth_, "/v1/", with_os, upper));
      EXPECT_TRUE(r.IsValid) << r.Error;
      EXPECT_EQ(r.Error, "");
      EXPECT_EQ(r.Version, 0);
      EXPECT_EQ(r.NodeKey, nk_);
      EXPECT_EQ(r.QLPub, tp_);
      EXPECT_EQ(r.DeviceName, "my box");
      EXPECT_EQ(r.OSName, with_os ? "linux" : "");
      EXPECT_EQ(r.EmailAddress, em_);
    }
  }
}

TEST_F(DeeplinkTest, Failures) {
  auto other_store = ChonkMem();
  auto other = Bootstrap(*other_store, CheckpointAUM(std::nullopt, CheckpointState({TrustedKey(k_)}, 5, 7), {k_}),
                         logger::Discard);
  ASSERT_TRUE(other.ok());
  const std::string good = Link(auth_, "/v1/");
  // Reuses a correctly signed query, so in the first two cases the scheme or the host is the only
  // thing wrong.
  const std::string q = good.substr(good.find('?'));
  struct Case {
    std::string url;
    std::string err;
  };
  const Case cases[] = {
      {"https://sign-device/v1/" + q, "unhandled scheme https, expected corvane"},
      {"corvane://other/v1/" + q, "unhandled host other, expected sign-device"},
      {Link(auth_, "/v1"), "invalid path components number found"},
      {Link(auth_, "/v1/x/"), "invalid path components number found"},
      {Link(auth_, "/v2/"), "expected v1 deeplink version, found something else: v2"},
      {"corvane://sign-device/v1/?tp=a&dn=b&em=c&hm=00", "missing nk (NodeKey) query parameter"},
      {"corvane://sign-device/v1/?nk=a&dn=b&em=c&hm=00", "missing tp (QLPub) query parameter"},
      {"corvane://sign-device/v1/?nk=a&tp=b&em=c&hm=00", "missing dn (DeviceName) query parameter"},
      {"corvane://sign-device/v1/?nk=a&tp=b&dn=c&hm=00", "missing em (EmailAddress) query parameter"},
      {"corvane://sign-device/v1/?nk=a&tp=b&dn=c&em=d", "missing hm (HMAC) query parameter"},
      {"corvane://sign-device/v1/?nk=a&tp=b&dn=c&em=d&hm=zz", "could not hex-decode hmac"},
      {"corvane://sign-device/v1/?nk=a&tp=b&dn=c&em=d&hm=00", "hmac authentication failed"},
      {Link(*other, "/v1/"), "hmac authentication failed"},  // another lock instance
  };
  // The links with hm=00 lack one parameter each, and the missing one must be reported before the
  // HMAC is compared. "zz" is not hex at all, while "00" decodes to a single byte and fails only
  // at the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DeeplinkValidationResult r = auth_.ValidateDeeplink(c.url);
    EXPECT_FALSE(r.IsValid);
    EXPECT_EQ(r.Error, c.err);
    // A refused link must not hand out the node key it carried.
    EXPECT_EQ(r.NodeKey, "");
  }
  EXPECT_FALSE(auth_.ValidateDeeplink("not a url").Error.empty());
}

}  // namespace
}  // namespace halvern::qka
