/*
 * Tests verification, key lookup, rotation history, printing, re-signing and credential signing.
 * Most tests build a small chain with the testutil helpers and compare either its serialized bytes
 * or the exact error text, so rewording an error in the code breaks them. An Error converts to
 * true when it holds a failure, which is why success is written as EXPECT_FALSE or ASSERT_FALSE on
 * the call. Signatures are often damaged on purpose in a single place, so that one particular
 * check is the one that fires.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "qka/qka_test_util.h"
#include "qka/sig.h"
#include "qka/sig_sign.h"

namespace halvern::qka {
namespace {

using testutil::CredentialSig;
using testutil::DirectSig;
using testutil::NestingDepth;
using testutil::NewNodeKey;
using testutil::RotationSig;
using testutil::SignWith;
using testutil::TrustedKey;

// googletest builds a new fixture for each test, so keys are fresh every time and no test can rely
// on another's. In the chains below trusted_ signs the bottom signature, rotation_ is the key it
// names for rotations, and other_ stands for a key with no role in the chain.
class NodeKeySigTest : public ::testing::Test {
 protected:
  key::NLPrivate trusted_ = key::NewNLPrivate();
  key::NLPrivate rotation_ = key::NewNLPrivate();
  key::NLPrivate other_ = key::NewNLPrivate();
  key::NodePublic n1_ = NewNodeKey(), n2_ = NewNodeKey(), n3_ = NewNodeKey();
};

TEST_F(NodeKeySigTest, Verify) {
  const NodeKeySignature direct = DirectSig(trusted_, n1_, rotation_.KeyID());
  NodeKeySignature direct_nesting = DirectSig(trusted_, n1_);
  direct_nesting.Nested = NodeKeySignature::Clone(&direct);
  // Nested is part of the hash, so the signature is made again after adding it. That leaves the
  // forbidden nesting as the only thing wrong with this case.
  SignWith(direct_nesting, trusted_);
  const NodeKeySignature good_cred = CredentialSig(trusted_, rotation_.KeyID());
  const NodeKeySignature bad_cred = CredentialSig(other_, rotation_.KeyID());
  // The 31-byte wrapping key is covered by a good signature, so only the length check in the
  // rotation above it can fail.
  NodeKeySignature short_wrap = DirectSig(trusted_, n1_, std::vector<uint8_t>(31, 7));
  NodeKeySignature bad_nested_pubkey = direct;
  // Breaks the "np" prefix. The rotation built over this copy is signed afterwards and so passes
  // its own check; the failure comes when the nested key is parsed.
  bad_nested_pubkey.Pubkey[0] = 'x';
  NodeKeySignature unknown_kind = direct;
  // Pubkey still matches n1_, so the check gets past the node key and reaches the default case of
  // the switch.
  unknown_kind.SigKind = static_cast<SigKind>(9);
  NodeKeySignature rotation_without_nested;
  rotation_without_nested.SigKind = SigKind::kRotation;
  // Set so that the node key comparison passes and the missing Nested is what gets reported. No
  // Signature is needed, since that check comes before the signature check.
  rotation_without_nested.Pubkey = n2_.MarshalBinary();

  qka::Key wrong_kind = TrustedKey(trusted_);
  wrong_kind.Kind = KeyKind::kInvalid;
  qka::Key short_key = TrustedKey(trusted_);
  short_key.Public.pop_back();

  // Each row gives a signature, the node key to authorise, the trusted key, and the full error
  // text expected. The texts also pin the order of the checks: "rotation by another key" fails at
  // the outer layer without a "nested: " prefix, while "bad credential" passes that layer and
  // fails one level down.
  const struct {
    const char* name;
    NodeKeySignature sig;
    key::NodePublic node;
    qka::Key key;
    std::string want;  // empty: verifies
  } cases[] = {
      {"direct", direct, n1_, TrustedKey(trusted_), ""},
      {"direct, other node key", direct, n2_, TrustedKey(trusted_), "signature does not authorize nodeKey"},
      {"direct, other trusted key", direct, n1_, TrustedKey(other_), "invalid signature"},
      {"direct nesting", direct_nesting, n1_, TrustedKey(trusted_),
       "invalid signature: signatures of type direct cannot nest another signature"},
      {"key kind", direct, n1_, wrong_kind, "unhandled key type: invalid"},
      {"key length", direct, n1_, short_key, "ed25519 key has wrong length: 31"},
      {"rotation over direct", RotationSig(rotation_, n2_, direct), n2_, TrustedKey(trusted_), ""},
      {"rotation over rotation", RotationSig(rotation_, n3_, RotationSig(rotation_, n2_, direct)), n3_,
       TrustedKey(trusted_), ""},
      {"rotation, old node key", RotationSig(rotation_, n2_, direct), n1_, TrustedKey(trusted_),
       "signature does not authorize nodeKey"},
      {"rotation over credential", RotationSig(rotation_, n2_, good_cred), n2_, TrustedKey(trusted_), ""},
      {"rotation by another key", RotationSig(other_, n2_, good_cred), n2_, TrustedKey(trusted_),
       "invalid signature"},
      {"missing rotation key", RotationSig(rotation_, n2_, DirectSig(trusted_, n1_)), n2_, TrustedKey(trusted_),
       "missing rotation key"},
      {"short rotation key", RotationSig(rotation_, n2_, short_wrap), n2_, TrustedKey(trusted_),
       "bad rotation key length: 31"},
      {"bad credential", RotationSig(rotation_, n2_, bad_cred), n2_, TrustedKey(trusted_),
       "nested: invalid signature"},
      {"bad credential two down", RotationSig(rotation_, n3_, RotationSig(rotation_, n2_, bad_cred)), n3_,
       TrustedKey(trusted_), "nested: nested: invalid signature"},
      {"bad nested pubkey", RotationSig(rotation_, n2_, bad_nested_pubkey), n2_, TrustedKey(trusted_),
       "nested pubkey: missing/incorrect type prefix np"},
      {"rotation without nested", rotation_without_nested, n2_, TrustedKey(trusted_),
       "nested signatures must nest a signature"},
      {"unknown kind", unknown_kind, n1_, TrustedKey(trusted_), "unhandled signature type: Sig?<9>"},
  };
  for (const auto& c : cases) {
    // What verifies must also survive its encoding.
    NodeKeySignature decoded;
    ASSERT_FALSE(decoded.Unserialize(c.sig.Serialize())) << c.name;
    // Success has an empty message, so one comparison serves both the good and the failing rows.
    EXPECT_EQ(decoded.verifySignature(c.node, c.key).Message(), c.want) << c.name;
  }
}

TEST_F(NodeKeySigTest, AuthorizingKeyID) {
  const NodeKeySignature direct = DirectSig(trusted_, n1_, rotation_.KeyID());
  // The rotation carries no key of its own to report, so the ID must come from the direct
  // signature beneath it.
  EXPECT_EQ(*RotationSig(rotation_, n2_, direct).UnverifiedAuthorizingKeyID(), trusted_.KeyID());
  EXPECT_EQ(*CredentialSig(other_, {}).authorizingKeyID(), other_.KeyID());
  NodeKeySignature no_id = direct;
  no_id.KeyID.clear();
  NodeKeySignature bare_rotation;
  bare_rotation.SigKind = SigKind::kRotation;
  // Default-constructed, so its kind is kInvalid, which has a name but no authorising key.
  NodeKeySignature invalid;
  EXPECT_EQ(no_id.authorizingKeyID().error().Message(), "invalid signature: no keyID present");
  EXPECT_EQ(bare_rotation.authorizingKeyID().error().Message(),
            "invalid signature: rotation signature missing nested signature");
  EXPECT_EQ(invalid.authorizingKeyID().error().Message(), "unhandled signature type: invalid");
}

TEST_F(NodeKeySigTest, RotationDetails) {
  const NodeKeySignature direct = DirectSig(trusted_, n1_, rotation_.KeyID());
  auto none = direct.rotationDetails();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const NodeKeySignature chain = RotationSig(rotation_, n3_, RotationSig(rotation_, n2_, direct));
  auto d = chain.rotationDetails();
  ASSERT_TRUE(d.ok() && d->has_value());
  // n3_, the key the outer rotation signs, is not part of the history, while the direct
  // signature's n1_ is.
  EXPECT_EQ((*d)->PrevNodeKeys, (std::vector<key::NodePublic>{n2_, n1_}));
  ASSERT_NE((*d)->InitialSig, nullptr);
  EXPECT_EQ((*d)->InitialSig->Serialize(), direct.Serialize());

  NodeKeySignature broken = chain;
  // Copying the struct copies only the Nested pointer, so this also changes chain, which must not
  // be used as a good signature after this line. The 34 in the error is the 2-byte prefix plus 32
  // key bytes.
  broken.Nested->Pubkey.resize(10);
  EXPECT_EQ(broken.rotationDetails().error().Message(), "nested pubkey: incorrect len for NodePublic (10 != 34)");
}

TEST_F(NodeKeySigTest, StringIndentsNestedLines) {
  NodeKeySignature direct = DirectSig(trusted_, n1_, rotation_.KeyID());
  // Shortening KeyID after signing spoils the signature, which does not matter here because String
  // checks nothing.
  direct.KeyID.resize(3);  // printed zero-filled to 32 bytes
  const NodeKeySignature rot = RotationSig(rotation_, n2_, direct);
  const qkatype::KeyID id = trusted_.KeyID();
  const std::string want = "SigKind: rotation\nPubkey: " + n2_.ShortString() +
                           "\nNested:\n  SigKind: direct\n  Pubkey: " + n1_.ShortString() + "\n  KeyID: qlpub:" +
                           HexEncode(std::span(id).first(3)) +
                           std::string(58, '0') + "\n  WrappingPubkey: " + rotation_.Public().CLIString();
  EXPECT_EQ(rot.String(), want);
  NodeKeySignature bad;
  bad.SigKind = SigKind::kDirect;
  bad.Pubkey = {'x', 'y'};
  EXPECT_EQ(bad.String(), "SigKind: direct\nPubkey: <error: missing/incorrect type prefix np>");
}

TEST_F(NodeKeySigTest, ResignNKS) {
  const NodeKeySignature direct = DirectSig(trusted_, n1_, rotation_.KeyID());
  const auto old_bytes = direct.Serialize();
  auto same = ResignNKS(rotation_, n1_, old_bytes);
  ASSERT_TRUE(same.ok());
  // n1_ is already the signed key, so the input bytes come back as they were, with no new layer.
  EXPECT_EQ(*same, old_bytes);

  auto resigned = ResignNKS(rotation_, n2_, old_bytes);
  ASSERT_TRUE(resigned.ok());
  NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(*resigned));
  EXPECT_EQ(got.SigKind, SigKind::kRotation);
  // The old signature is nested byte for byte; only the new layer around it is signed.
  EXPECT_EQ(got.Nested->Serialize(), old_bytes);
  EXPECT_FALSE(got.verifySignature(n2_, TrustedKey(trusted_)));
  // Signed by a key that is not the chain's rotation key, it does not verify.
  auto foreign = ResignNKS(other_, n2_, old_bytes);
  // Re-signing succeeds even with the wrong key, because ResignNKS does not check its result. The
  // mismatch shows only on verification.
  ASSERT_TRUE(foreign.ok());
  ASSERT_FALSE(got.Unserialize(*foreign));
  EXPECT_EQ(got.verifySignature(n2_, TrustedKey(trusted_)).Message(), "invalid signature");

  // 0xff is the CBOR break code, which cannot stand alone as an item, so decoding fails before
  // anything is signed.
  EXPECT_EQ(ResignNKS(rotation_, n2_, std::vector<uint8_t>{0xff}).error().Message(),
            "decoding NKS: cbor: unexpected break at offset 1");
}

// A direct signature under `layers` rotations, each to a new node key.
std::pair<NodeKeySignature, std::vector<key::NodePublic>> RotationChain(const key::NLPrivate& trusted,
                                                                        const key::NLPrivate& rot, int layers) {
  // Oldest first, the reverse of PrevNodeKeys: keys[0] belongs to the direct signature and keys[i]
  // to the i-th rotation above it.
  std::vector<key::NodePublic> keys{NewNodeKey()};
  NodeKeySignature s = DirectSig(trusted, keys[0], rot.KeyID());
  for (int i = 0; i < layers; ++i) {
    keys.push_back(NewNodeKey());
    s = RotationSig(rot, keys.back(), s);
  }
  return {s, keys};
}

TEST_F(NodeKeySigTest, ResignTrimsLongChains) {
  // The two sides of the trimming limit. 14 rotations hold 15 keys and stay whole, while 15 hold
  // 16 keys and are cut to 14; the new layer brings both to 15.
  for (const int layers : {14, 15}) {
    auto [chain, keys] = RotationChain(trusted_, rotation_, layers);
    const key::NodePublic next = NewNodeKey();
    auto resigned = ResignNKS(rotation_, next, chain.Serialize());
    ASSERT_TRUE(resigned.ok()) << layers;
    NodeKeySignature got;
    ASSERT_FALSE(got.Unserialize(*resigned)) << layers;
    EXPECT_EQ(NestingDepth(got), 15) << layers;  // 15 rotation layers over the direct signature
    // Shows that the layers rebuilt during trimming carry good signatures, since verification
    // walks through every one of them.
    EXPECT_FALSE(got.verifySignature(next, TrustedKey(trusted_))) << layers;
    auto d = got.rotationDetails();
    ASSERT_TRUE(d.ok());
    // Newest first; the trimmed chain lost the layer just above the direct
    // signature (keys[1]) and kept the direct signature as it was.
    std::vector<key::NodePublic> want(keys.rbegin(), keys.rend());
    // want runs from newest to oldest, so its last element is keys[0] and the one before it is
    // keys[1], the dropped layer.
    if (layers == 15) want.erase(want.end() - 2);
    EXPECT_EQ((*d)->PrevNodeKeys, want) << layers;
    EXPECT_EQ((*d)->InitialSig->Serialize(), DirectSig(trusted_, keys[0], rotation_.KeyID()).Serialize());
  }
  // A signature that is no rotation is never trimmed.
  const NodeKeySignature direct = DirectSig(trusted_, n1_);
  EXPECT_EQ(maybeTrimRotationSignatureChain(direct, rotation_)->Serialize(), direct.Serialize());
}

TEST_F(NodeKeySigTest, SignByCredential) {
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> priv;
  crypto_sign_keypair(pub.data(), priv.data());
  // The credential names the raw public key made above, so a rotation signed with priv verifies
  // through it.
  const NodeKeySignature cred = CredentialSig(trusted_, std::vector<uint8_t>(pub.begin(), pub.end()));

  auto signed_bytes = SignByCredential(priv, cred, n1_);
  ASSERT_TRUE(signed_bytes.ok());
  NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(*signed_bytes));
  EXPECT_EQ(got.SigKind, SigKind::kRotation);
  EXPECT_FALSE(got.verifySignature(n1_, TrustedKey(trusted_)));

  std::array<uint8_t, 64> mismatched = priv;
  // Byte 40 lies in the second half of the key, where the public key is stored. The seed is
  // unchanged, so only the comparison with the derived key pair can notice.
  mismatched[40] ^= 1;
  EXPECT_EQ(SignByCredential(std::span(priv).first(63), cred, n1_).error().Message(),
            "invalid credential private key");
  EXPECT_EQ(SignByCredential(mismatched, cred, n1_).error().Message(), "invalid credential private key");
  // The key is good here, so the error comes from the kind of the wrapped signature alone.
  EXPECT_EQ(SignByCredential(priv, DirectSig(trusted_, n1_), n1_).error().Message(),
            "wrapped signature must be a credential, got direct");
}

}  // namespace
}  // namespace halvern::qka
