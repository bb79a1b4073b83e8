/*
 * Checks updates at the byte level and by their rules: exact CBOR for absent and empty parents,
 * what the two hashes cover, the message for each broken static rule, signature weight, decoding
 * limits and the printed form. Most tests build an update in memory and compare its serialisation,
 * hash or error text with a literal. The key-based ones use fresh random keys, so they compare
 * hashes with each other and not with constants. The last test checks the BLAKE2s code underneath
 * the hashes, and needs an openssl command on the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/basetest/temp_dir.h"
#include "qka/aum.h"
#include "qka/blake2s.h"
#include "qka/qka_test_util.h"

namespace halvern::qka {
namespace {

using testutil::TrustedKey;
using testutil::Unhex;

// Passes validation as it stands: one 32-byte disablement value, one trusted key and no
// LastAUMHash, which a checkpoint's state may not carry.
State ValidCheckpointState() {
  State s;
  s.DisablementValues = {std::vector<uint8_t>(32, 1)};
  s.Keys = {TrustedKey(key::NewNLPrivate())};
  return s;
}

TEST(AUMTest, GenesisParentIsNull) {
  AUM genesis;
  genesis.MessageKind = AUMKind::kNoOp;
  // a2 opens a map of two pairs: 01 03 is the no-op kind, and 02 f6 is the parent as null. An
  // absent parent is therefore written out, while other absent fields leave no key.
  EXPECT_EQ(genesis.Serialize(), Unhex("a2010302f6"));
  EXPECT_FALSE(genesis.Parent().has_value());
  EXPECT_FALSE(genesis.StaticValidate());

  AUM empty_parent = genesis;
  empty_parent.PrevAUMHash = PrevAUMHash(std::vector<uint8_t>{});
  // Here the parent is 40, a byte string of length 0, where the genesis has f6. That one byte
  // gives the two updates different hashes.
  EXPECT_EQ(empty_parent.Serialize(), Unhex("a201030240"));
  EXPECT_EQ(empty_parent.StaticValidate().Message(), "absent parent must be represented by a nil slice");
  EXPECT_NE(empty_parent.Hash(), genesis.Hash());
  AUM back;
  // Decoding does not validate: an update that StaticValidate rejects still decodes, and keeps its
  // present but empty parent.
  ASSERT_FALSE(back.Unserialize(empty_parent.Serialize()));
  EXPECT_EQ(back, empty_parent);

  AUM child = genesis;
  child.PrevAUMHash = PrevAUMHash(genesis.Hash());
  EXPECT_EQ(child.Parent(), genesis.Hash());
  EXPECT_EQ(child.PrevAUMHash.String(), genesis.Hash().String());
  child.PrevAUMHash = PrevAUMHash(std::vector<uint8_t>{0xff});
  std::array<uint8_t, 32> padded{0xff};
  EXPECT_EQ(child.Parent(), AUMHash(padded));
}

TEST(AUMTest, HashesAndVotes) {
  const key::NLPrivate k = key::NewNLPrivate();
  AUM a;
  a.MessageKind = AUMKind::kUpdateKey;
  // A default AUMHash is 32 zero bytes, so this parent is present and the update is not a genesis.
  a.PrevAUMHash = PrevAUMHash(AUMHash());
  a.KeyID = k.KeyID();
  a.Meta = std::map<std::string, std::string>{{"x", "y"}};
  AUM signed_a = a;
  // Signing takes the signature hash, which leaves signatures out, so both signers sign the same
  // value and adding a signature does not invalidate it.
  signed_a.Signatures = *k.SignAUM(a.SigHash());
  AUM signed_b = a;
  signed_b.Signatures = *key::NewNLPrivate().SignAUM(a.SigHash());
  EXPECT_EQ(signed_a.SigHash(), signed_b.SigHash());
  EXPECT_EQ(signed_a.SigHash(), a.SigHash());
  EXPECT_NE(signed_a.Hash(), signed_b.Hash());
  EXPECT_EQ(signed_a.Hash(), AUMHash(Blake2s256(signed_a.Serialize())));

  // A present 0 is written and changes the hash; absent leaves key 6 out.
  AUM zero = a;
  zero.Votes = 0;
  EXPECT_NE(zero.Hash(), a.Hash());
  EXPECT_NE(zero.Serialize(), a.Serialize());
  AUM back;
  ASSERT_FALSE(back.Unserialize(zero.Serialize()));
  EXPECT_EQ(back.Votes, std::optional<uint64_t>(0));
  // The same object is decoded into a second time, so this also shows that the 0 from the first
  // decode does not linger.
  ASSERT_FALSE(back.Unserialize(a.Serialize()));
  EXPECT_FALSE(back.Votes.has_value());
}

TEST(AUMTest, StaticValidate) {
  const key::NLPrivate k = key::NewNLPrivate();
  const std::vector<uint8_t> id = k.KeyID();
  auto make = [&](AUMKind kind, auto change) {
    AUM a;
    a.MessageKind = kind;
    change(a);
    return a;
  };
  auto none = [](AUM&) {};
  State with_hash = ValidCheckpointState();
  // Even an all-zero hash counts as a named parent, because what matters is that the optional is
  // set.
  with_hash.LastAUMHash = AUMHash();
  qka::Key zero_votes = TrustedKey(k);
  zero_votes.Votes = 0;
  const std::map<std::string, std::string> meta{{"a", "b"}};

  const struct {
    const char* name;
    AUM aum;
    std::string want;
  } cases[] = {
      {"add-key", make(AUMKind::kAddKey, [&](AUM& a) { a.Key = TrustedKey(k); }), ""},
      {"add-key without key", make(AUMKind::kAddKey, none), "AddKey AUMs must contain a key"},
      {"add-key with empty key ID", make(AUMKind::kAddKey, [&](AUM& a) { a.Key = TrustedKey(k), a.KeyID.emplace(); }),
       "AddKey AUMs may only specify a Key"},
      {"add-key with votes", make(AUMKind::kAddKey, [&](AUM& a) { a.Key = TrustedKey(k), a.Votes = 1; }),
       "AddKey AUMs may only specify a Key"},
      {"invalid key first", make(AUMKind::kAddKey, [&](AUM& a) {
         // Two rules are broken at once, the zero votes and the present but empty parent. The
         // expected message pins the order: the key is checked before the parent.
         a.Key = zero_votes;
         a.PrevAUMHash = PrevAUMHash(std::vector<uint8_t>{});
       }),
       "key votes must be non-zero"},
      {"remove-key", make(AUMKind::kRemoveKey, [&](AUM& a) { a.KeyID = id; }), ""},
      {"remove-key with empty key ID", make(AUMKind::kRemoveKey, [&](AUM& a) { a.KeyID.emplace(); }),
       "RemoveKey AUMs must specify a key ID"},
      {"remove-key with meta", make(AUMKind::kRemoveKey, [&](AUM& a) { a.KeyID = id, a.Meta = meta; }),
       "RemoveKey AUMs may only specify a KeyID"},
      {"update-key", make(AUMKind::kUpdateKey, [&](AUM& a) { a.KeyID = id, a.Votes = 2; }), ""},
      {"update-key without key ID", make(AUMKind::kUpdateKey, [&](AUM& a) { a.Votes = 2; }),
       "UpdateKey AUMs must specify a key ID"},
      {"update-key without change", make(AUMKind::kUpdateKey, [&](AUM& a) { a.KeyID = id; }),
       "UpdateKey AUMs must contain an update to votes or key metadata"},
      {"update-key with key", make(AUMKind::kUpdateKey, [&](AUM& a) { a.KeyID = id, a.Meta = meta, a.Key = TrustedKey(k); }),
       "UpdateKey AUMs may only specify KeyID, Votes, and Meta"},
      {"checkpoint", make(AUMKind::kCheckpoint, [&](AUM& a) { a.State = ValidCheckpointState(); }), ""},
      {"checkpoint without state", make(AUMKind::kCheckpoint, none), "Checkpoint AUMs must specify the state"},
      {"checkpoint with empty key ID",
       make(AUMKind::kCheckpoint, [&](AUM& a) { a.State = ValidCheckpointState(), a.KeyID.emplace(); }),
       "Checkpoint AUMs may only specify State"},
      {"checkpoint state named a parent", make(AUMKind::kCheckpoint, [&](AUM& a) { a.State = with_hash; }),
       "checkpoint state: cannot specify a parent AUM"},
      {"31-byte signature key ID", make(AUMKind::kNoOp, [&](AUM& a) {
         // The first signature is well formed, so the message must name index 1, counting from 0.
         a.Signatures = {{id, std::vector<uint8_t>(64)}, {std::vector<uint8_t>(31), std::vector<uint8_t>(64)}};
       }),
       "signature 1 has missing keyID or malformed signature"},
      {"63-byte signature", make(AUMKind::kNoOp, [&](AUM& a) { a.Signatures = {{id, std::vector<uint8_t>(63)}}; }),
       "signature 0 has missing keyID or malformed signature"},
      {"kind 0 passes", make(AUMKind::kInvalid, [&](AUM& a) { a.Votes = 3; }), ""},
      {"kind 9 passes", make(static_cast<AUMKind>(9), none), ""},
  };
  // A passing update has an empty message, which is why the valid cases want "". Kinds 0 and 9 are
  // among them: static validation does not reject a kind it has no rules for.
  for (const auto& c : cases) EXPECT_EQ(c.aum.StaticValidate().Message(), c.want) << c.name;
}

TEST(AUMTest, Weight) {
  const key::NLPrivate heavy = key::NewNLPrivate(), light = key::NewNLPrivate(), stranger = key::NewNLPrivate();
  State s;
  s.Keys = {TrustedKey(heavy, 3), TrustedKey(light, 1)};
  AUM a;
  a.MessageKind = AUMKind::kNoOp;
  // The signature hash ignores the signatures already in the update, so signatures made while the
  // list grows all cover the same value.
  const auto sig_of = [&](const key::NLPrivate& k) { return (*k.SignAUM(a.SigHash()))[0]; };
  a.Signatures = {sig_of(heavy), sig_of(heavy)};
  // Two signatures by one key count once: 3, not 6. The stranger then adds 0 and the light key 1,
  // giving 4.
  EXPECT_EQ(a.Weight(s), 3u);
  a.Signatures.push_back(sig_of(stranger));
  EXPECT_EQ(a.Weight(s), 3u);
  a.Signatures.push_back(sig_of(light));
  EXPECT_EQ(a.Weight(s), 4u);
  // Broken preconditions add nothing: a short key ID, a key whose ID fails.
  a.Signatures.push_back({std::vector<uint8_t>(31), std::vector<uint8_t>(64)});
  EXPECT_EQ(a.Weight(s), 4u);
  State bad = s;
  // The failing key goes in front of the trusted ones, and the expected weight is 0 rather than 4:
  // keys after it are not counted either.
  bad.Keys.insert(bad.Keys.begin(), qka::Key{});
  EXPECT_EQ(a.Weight(bad), 0u);
}

TEST(AUMTest, KindNames) {
  EXPECT_EQ(AUMKindString(AUMKind::kAddKey), "add-key");
  EXPECT_EQ(AUMKindString(AUMKind::kCheckpoint), "checkpoint");
  EXPECT_EQ(AUMKindString(static_cast<AUMKind>(9)), "AUM?<9>");
}

TEST(AUMTest, Decoding) {
  const struct {
    const char* name;
    const char* hex;
    std::string want;
  } cases[] = {
      {"unknown integer and text keys", "a4010302f61818016178f5", ""},
      {"null Votes is absent", "a3010302f606f6", ""},
      {"repeated key", "a30103010302f6", "cbor: duplicate map key at offset 7"},
      {"indefinite array", "a3010302f6179fff", "cbor: indefinite-length item at offset 7"},
      {"tagged item", "a2010302c0f6", "cbor: tags are not allowed at offset 5"},
      {"kind above 255", "a20119010002f6", "cbor: AUM.MessageKind: 256 overflows an 8-bit value"},
      {"parent not bytes", "a201030201", "cbor: AUM.PrevAUMHash: want byte string, got unsigned integer"},
      {"trailing bytes", "a2010302f600", "cbor: 1 bytes after the data item"},
  };
  // Offsets in the messages lie past the offending item: the tag c0 is byte 4 and is reported at
  // 5, the array start 9f is byte 6 and is reported at 7. The first case passes because key 24 and
  // the text key "x" are unknown and get skipped.
  for (const auto& c : cases) {
    AUM a;
    EXPECT_EQ(a.Unserialize(Unhex(c.hex)).Message(), c.want) << c.name;
  }

  // A Meta map of 1025 entries is over the limit, 1024 are not.
  for (const size_t n : {1024, 1025}) {
    cbor::Writer w;
    // Written by hand to reach the decoder directly: kind 4, a null parent, then Meta under key 7.
    // The keys must be in ascending order for canonical CBOR.
    w.MapHeader(3);
    w.Uint(1);
    w.Uint(4);
    w.Uint(2);
    w.Null();
    w.Uint(7);
    std::map<std::string, std::string> meta;
    // The decimal names are distinct, so the map really holds n entries.
    for (size_t i = 0; i < n; ++i) meta[std::to_string(i)] = "";
    w.TextMap(meta);
    AUM a;
    EXPECT_EQ(a.Unserialize(w.bytes()).ok(), n == 1024) << n;
  }
}

TEST(AUMTest, FieldNamesForm) {
  AUM a;
  a.MessageKind = AUMKind::kAddKey;
  // The one-byte public key is no usable key, but printing does not validate. Its empty Meta
  // prints as map[], while the update's absent Meta prints as <nil>.
  a.Key = qka::Key{KeyKind::k25519, 2, {0xab}, {}};
  a.Signatures = {{{0x01}, {0x02}}};
  EXPECT_EQ(Sprintf("%+v", a),
            "{MessageKind:add-key PrevAUMHash:<nil> Key:{Kind:25519 Votes:2 Public:ab Meta:map[]} KeyID:<nil> "
            "State:<nil> Votes:<nil> Meta:<nil> Signatures:[{KeyID:01 Signature:02}]}");
}

// RFC 7693 Appendix B, and random inputs against OpenSSL's command line.
TEST(Blake2sTest, Vectors) {
  const std::string abc = "abc";
  EXPECT_EQ(HexEncode(Blake2s256(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // A fixed seed gives the same lengths and bytes on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(7693);
  const basetest::TempDir tmp("blake2s");
  const std::string path = (tmp / "input").string();
  for (int i = 0; i < 5; ++i) {
    // Lengths run from 0 to 299, so inputs can be empty, partial or several 64-byte blocks long.
    std::vector<uint8_t> data(rng() % 300);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    // Mode "wb" truncates the file, so a shorter input leaves no tail of the previous one.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // With -r the digest comes first on the line, so its first 64 characters are the hex of the 32
    // bytes.
    FILE* p = popen(("openssl dgst -blake2s256 -r " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof(buf), p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, 64), HexEncode(Blake2s256(data))) << data.size();
  }
}

}  // namespace
}  // namespace halvern::qka
