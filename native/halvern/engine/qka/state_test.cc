/*
 * Checks lock states against fixed expectations: key lookup, parent matching, applying updates,
 * checkpoint validation, encoding and disablement derivation. The state tests share one base
 * state, and updates built by Child name its last hash as parent, so a refusal comes from the
 * property under test and not from a broken link. Failures are mostly matched by exact message
 * text, so rewording an error breaks these tests. One derivation test runs the argon2 command-line
 * tool through the shell and fails where that tool is not installed.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/basetest/temp_dir.h"
#include "qka/aum.h"
#include "qka/qka_test_util.h"
#include "qka/state.h"

namespace halvern::qka {
namespace {

using testutil::TrustedKey;

// The base state trusts k1_ alone; k2_ stays outside it and serves as the key to add or as the one
// that can't be found.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    base_.LastAUMHash = AUMHash(std::array<uint8_t, 32>{7});
    base_.Keys = {TrustedKey(k1_, 2)};
    base_.Keys[0].Meta = {{"name", "k1"}};
    base_.StateID1 = 11;
    base_.StateID2 = 22;
  }

  // The parent link is set up front because applying an update to a state that has a last hash is
  // refused when the link differs.
  AUM Child(AUMKind kind) const {
    AUM a;
    a.MessageKind = kind;
    a.PrevAUMHash = PrevAUMHash(*base_.LastAUMHash);
    return a;
  }

  key::NLPrivate k1_ = key::NewNLPrivate(), k2_ = key::NewNLPrivate();
  State base_;
};

TEST_F(StateTest, GetKey) {
  EXPECT_TRUE(Is(State().GetKey(k1_.KeyID()).error(), ErrNoSuchKey()));
  EXPECT_EQ(State().GetKey(k1_.KeyID()).error().Message(), "key not found");
  auto k = base_.GetKey(k1_.KeyID());
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(*k, base_.Keys[0]);
}

TEST_F(StateTest, ParentMatches) {
  AUM any = Child(AUMKind::kNoOp);
  // A state without a last hash accepts any parent, even an update that names none. That is how
  // the first update of a chain can be applied.
  EXPECT_TRUE(State().parentMatches(any));
  EXPECT_TRUE(State().parentMatches(AUM{}));
  EXPECT_TRUE(base_.parentMatches(any));
  // The first 31 of the 32 parent bytes are right, so a comparison that stopped at the shorter
  // length would wrongly accept this update.
  AUM prefix = any;
  prefix.PrevAUMHash = PrevAUMHash(std::vector<uint8_t>(base_.LastAUMHash->bytes().begin(),
                                                         base_.LastAUMHash->bytes().end() - 1));
  EXPECT_FALSE(base_.parentMatches(prefix));
  EXPECT_EQ(base_.applyVerifiedAUM(prefix).error().Message(), "parent AUMHash mismatch");
}

TEST_F(StateTest, ApplyVerifiedAUM) {
  // Kept to show at the end that none of the applications below, successful or refused, changed
  // the state they started from.
  const State before = base_;
  auto apply = [&](const AUM& a) { return base_.applyVerifiedAUM(a); };

  AUM add = Child(AUMKind::kAddKey);
  add.Key = TrustedKey(k2_);
  auto added = apply(add);
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->Keys.size(), 2u);
  EXPECT_EQ(added->Keys[1], TrustedKey(k2_));
  // The new state records the hash of the update just applied, which is what the next update must
  // name as its parent.
  EXPECT_EQ(added->LastAUMHash, add.Hash());

  // The votes differ from the stored key (5 against 2), so the refusal shows that duplicates are
  // found by key identity and not by comparing whole keys.
  AUM again = Child(AUMKind::kAddKey);
  again.Key = TrustedKey(k1_, 5);
  EXPECT_EQ(apply(again).error().Message(), "key already exists");
  EXPECT_EQ(apply(Child(AUMKind::kAddKey)).error().Message(), "no key to add provided");

  AUM remove = Child(AUMKind::kRemoveKey);
  remove.KeyID = k1_.KeyID();
  auto removed = apply(remove);
  ASSERT_TRUE(removed.ok());
  // Removing the last key is allowed here. The rule that at least one key must remain belongs to
  // checkpoint validation, not to applying a removal.
  EXPECT_TRUE(removed->Keys.empty());
  remove.KeyID = k2_.KeyID();
  EXPECT_TRUE(Is(apply(remove).error(), ErrNoSuchKey()));

  AUM meta_only = Child(AUMKind::kUpdateKey);
  meta_only.KeyID = k1_.KeyID();
  // Metadata is replaced as a whole, not merged: the old "name" entry is gone afterwards, while
  // the votes stay at 2 because the update leaves them unset.
  meta_only.Meta = std::map<std::string, std::string>{{"new", "meta"}};
  auto m = apply(meta_only);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Keys[0].Votes, 2u);
  EXPECT_EQ(m->Keys[0].Meta, *meta_only.Meta);
  AUM votes_only = Child(AUMKind::kUpdateKey);
  votes_only.KeyID = k1_.KeyID();
  votes_only.Votes = 9;
  auto v = apply(votes_only);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Keys[0].Votes, 9u);
  EXPECT_EQ(v->Keys[0].Meta, base_.Keys[0].Meta);
  // Zero is a value that was set, not an absent one, so it reaches key validation and is refused
  // there.
  votes_only.Votes = 0;
  EXPECT_EQ(apply(votes_only).error().Message(), "updated key fails validation: key votes must be non-zero");
  votes_only.KeyID = k2_.KeyID();
  EXPECT_EQ(apply(votes_only).error().Message(), "key not found");

  AUM checkpoint = Child(AUMKind::kCheckpoint);
  EXPECT_EQ(apply(checkpoint).error().Message(), "missing checkpoint state");
  State carried;
  carried.Keys = {TrustedKey(k2_)};
  carried.DisablementValues = {std::vector<uint8_t>(32, 3)};
  carried.StateID1 = 11;
  // Only the second ID differs (23 against 22), so a match on StateID1 alone must not let a
  // checkpoint in.
  carried.StateID2 = 23;
  checkpoint.State = carried;
  EXPECT_EQ(apply(checkpoint).error().Message(), "checkpointed state has an incorrect stateID");
  checkpoint.State->StateID2 = 22;
  auto cp = apply(checkpoint);
  ASSERT_TRUE(cp.ok());
  // A checkpoint replaces the keys and disablement values outright: k1_ is no longer trusted. The
  // one field not taken from the carried state is the last hash, which becomes the checkpoint's
  // own.
  State want = *checkpoint.State;
  want.LastAUMHash = checkpoint.Hash();
  EXPECT_EQ(*cp, want);

  // These kinds leave keys and values alone but still advance the last hash; otherwise their
  // children could not be applied.
  for (const AUMKind kind : {AUMKind::kNoOp, AUMKind::kInvalid, static_cast<AUMKind>(7)}) {
    const AUM a = Child(kind);
    auto s = apply(a);
    ASSERT_TRUE(s.ok());
    State only_hash = base_;
    only_hash.LastAUMHash = a.Hash();
    EXPECT_EQ(*s, only_hash) << AUMKindString(kind);
  }
  EXPECT_EQ(base_, before);
}

TEST_F(StateTest, StaticValidateCheckpoint) {
  const std::vector<uint8_t> v0(32, 0xa0), v1(32, 0xa1);
  State valid;
  valid.DisablementValues = {v0, v1};
  valid.Keys = {TrustedKey(k1_), TrustedKey(k2_)};
  // Starts from a fresh copy of the valid state for each case, so changes don't leak from one case
  // to the next.
  auto with = [&](auto change) {
    State s = valid;
    change(s);
    return s;
  };
  // The index goes in the first byte to keep the values distinct; with equal values the duplicate
  // rule would fire in the 32-value case.
  auto values = [](size_t n) {
    std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(32));
    for (size_t i = 0; i < n; ++i) out[i][0] = static_cast<uint8_t>(i);
    return out;
  };
  // Two bytes carry the index because 513 keys exceed what one can tell apart: key 300 gets 44 and
  // 1, as 300 = 256 + 44. With one byte, key 256 would duplicate key 0.
  auto keys = [](size_t n) {
    std::vector<qka::Key> out(n, qka::Key{KeyKind::k25519, 1, std::vector<uint8_t>(32), {}});
    for (size_t i = 0; i < n; ++i) out[i].Public[0] = static_cast<uint8_t>(i), out[i].Public[1] = static_cast<uint8_t>(i >> 8);
    return out;
  };
  // An empty want means the state is valid. Some cases also fix the order of checks: "parent
  // first" breaks three rules and must report the parent, and value 0 is compared with the later
  // ones before the length of value 1 is looked at.
  const struct {
    const char* name;
    State state;
    std::string want;
  } cases[] = {
      {"valid", valid, ""},
      {"parent first", with([](State& s) { s.LastAUMHash = AUMHash(), s.DisablementValues.clear(), s.Keys.clear(); }),
       "cannot specify a parent AUM"},
      {"no values", with([](State& s) { s.DisablementValues.clear(); }), "at least one disablement secret required"},
      {"32 values", with([&](State& s) { s.DisablementValues = values(32); }), ""},
      {"33 values", with([&](State& s) { s.DisablementValues = values(33); }), "too many disablement values (33, max 32)"},
      {"short value", with([&](State& s) { s.DisablementValues = {v0, std::vector<uint8_t>(31)}; }),
       "disablement[1]: invalid length (got 31, want 32)"},
      {"duplicates at 0 and 2", with([&](State& s) { s.DisablementValues = {v0, v1, v0}; }),
       "disablement[0]: duplicates disablement[2]"},
      {"duplicate found before a later length", with([&](State& s) { s.DisablementValues = {v0, {1}, v0}; }),
       "disablement[0]: duplicates disablement[2]"},
      {"no keys", with([](State& s) { s.Keys.clear(); }), "at least one key is required"},
      {"512 keys", with([&](State& s) { s.Keys = keys(512); }), ""},
      {"513 keys", with([&](State& s) { s.Keys = keys(513); }), "too many keys (513, max 512)"},
      {"invalid key", with([](State& s) { s.Keys[1].Votes = 0; }), "key[1]: key votes must be non-zero"},
      {"duplicate keys", with([&](State& s) { s.Keys.push_back(TrustedKey(k1_, 3)); }),
       "key[0]: duplicates key[2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.staticValidateCheckpoint().Message(), c.want) << c.name;
}

TEST_F(StateTest, Encoding) {
  State s = base_;
  s.DisablementValues = {std::vector<uint8_t>(32, 1)};
  State back;
  // Unserialize returns an Error that is true on failure, so false here means success.
  ASSERT_FALSE(back.Unserialize(s.Serialize()));
  EXPECT_EQ(back, s);
  // Absent fields that are always written are null; zero IDs are left out.
  EXPECT_EQ(State().Serialize(), (std::vector<uint8_t>{0xa3, 0x01, 0xf6, 0x02, 0xf6, 0x03, 0xf6}));
  EXPECT_EQ(back.Unserialize(std::vector<uint8_t>{0xa1, 0x01, 0x41, 0x00}).Message(),
            "cbor: State.LastAUMHash: 1 bytes, want 32");
}

// RFC 9106 section 5.2 through the same library DisablementKDF uses.
TEST(DisablementTest, Argon2iVector) {
  std::vector<uint8_t> pwd(32, 1), salt(16, 2), secret(8, 3), ad(12, 4), out(32);
  // Zeroing leaves the allocator callbacks null, so the library uses its own memory handling. The
  // context form is needed because the vector has a secret and associated data, which the simpler
  // hash calls don't take.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_i), ARGON2_OK);
  EXPECT_EQ(HexEncode(out), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(DisablementTest, MatchesArgon2Tool) {
  // The fixed seed gives the same secrets on every run, with lengths from 16 to 47 bytes.
  std::mt19937_64 rng(106);
  const basetest::TempDir tmp("disablement");
  const std::string path = (tmp / "secret").string();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> secret(16 + rng() % 32);
    for (uint8_t& b : secret) b = static_cast<uint8_t>(rng());
    // The secret goes through a file because its bytes are arbitrary: a zero byte or a quote could
    // not pass unharmed through the shell command.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(secret.data(), 1, secret.size(), f);
    std::fclose(f);
    FILE* p = popen(("argon2 " + std::string(disablementSalt) + " -i -t 4 -k 16384 -p 4 -l 32 -r < " + path).c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof(buf), p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    // 32 bytes print as 64 hex digits; taking just those drops the newline that fgets keeps.
    EXPECT_EQ(std::string(buf, 64), HexEncode(DisablementKDF(secret))) << i;
  }
}

TEST(DisablementTest, CheckDisablement) {
  const std::vector<uint8_t> secret = {1, 2, 3}, other = {4, 5, 6};
  const auto d = DisablementKDF(secret);
  const std::vector<uint8_t> derived(d.begin(), d.end());
  State s;
  const auto o = DisablementKDF(other);
  // The matching value sits between two others, so looking at the first or last entry alone would
  // not find it.
  s.DisablementValues = {std::vector<uint8_t>(32, 9), derived, std::vector<uint8_t>(o.begin(), o.end())};
  EXPECT_TRUE(s.checkDisablement(secret));
  EXPECT_FALSE(s.checkDisablement(std::vector<uint8_t>{1, 2}));
  // A stored value cut to 31 bytes must not match, even though its bytes all agree with the
  // derived ones.
  s.DisablementValues = {std::vector<uint8_t>(derived.begin(), derived.end() - 1)};
  EXPECT_FALSE(s.checkDisablement(secret));
}

}  // namespace
}  // namespace halvern::qka
