/*
 * Covers the text form of update hashes, deep copying of nested node-key signatures, and signing
 * with a network-lock key. The hash test goes both ways and then feeds in malformed text; the
 * signing test checks the result with libsodium rather than with the package's own verification.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "qka/aum_hash.h"
#include "qka/sig.h"
#include "qka/signer.h"

namespace halvern::qka {
namespace {

TEST(AUMHashTest, TextForm) {
  std::array<uint8_t, 32> b;
  // Gives 32 different byte values, the largest 31 * 7 + 1 = 218, so swapped or lost bytes would
  // show.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  const AUMHash h(b);
  const std::string text = h.String();
  // 256 bits at 5 bits per character need 51.2 characters, rounded up to 52 without padding.
  ASSERT_EQ(text.size(), 52u);
  AUMHash back;
  EXPECT_FALSE(back.UnmarshalText(text));
  EXPECT_EQ(back, h);
  EXPECT_EQ(AUMHash().String(), std::string(52, 'A'));
  EXPECT_TRUE(AUMHash().IsZero());
  EXPECT_FALSE(h.IsZero());
  // RFC 4648 test vector "foobar" -> MZXW6YTBOI (first 6 bytes, then zeros).
  std::array<uint8_t, 32> foobar{'f', 'o', 'o', 'b', 'a', 'r'};
  // Six bytes are 48 bits and ten characters carry 50, so the last character also takes two zero
  // bits from the seventh byte.
  EXPECT_EQ(AUMHash(foobar).String().substr(0, 10), "MZXW6YTBOI");
  // %x gives the hex of the text form's bytes.
  std::string hex_of_text;
  for (int i = 0; i < 52; ++i) hex_of_text += "41";  // 'A'
  EXPECT_EQ(Sprintf("%x", AUMHash()), hex_of_text);

  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {text.substr(0, 51), "qka.AUMHash.UnmarshalText: text wrong length: 31, want 51"},
      {text + "A", "qka.AUMHash.UnmarshalText: text wrong length: 33, want 53"},
      {"a" + text.substr(1), "qka.AUMHash.UnmarshalText: illegal base32 data at input byte 0"},
      {text.substr(0, 51) + "=", "qka.AUMHash.UnmarshalText: illegal base32 data at input byte 51"},
  };
  for (const Case& c : cases) {
    // Starts from a known hash so that the second check can show that a failed parse leaves the
    // target unchanged. Lowercase letters and padding are both refused.
    AUMHash k = h;
    EXPECT_EQ(k.UnmarshalText(c.text).Message(), c.want);
    EXPECT_EQ(k, h);
  }
}

TEST(NodeKeySignatureTest, CloneIsDeep) {
  auto inner = std::make_shared<NodeKeySignature>();
  inner->SigKind = SigKind::kDirect;
  inner->KeyID = {1, 2};
  NodeKeySignature outer;
  outer.SigKind = SigKind::kRotation;
  outer.Pubkey = {'n', 'p'};
  outer.Nested = inner;
  auto c = NodeKeySignature::Clone(&outer);
  ASSERT_TRUE(c && c->Nested);
  // The nested signature is held by shared pointer, so copying the struct alone would leave both
  // sides sharing it.
  EXPECT_NE(c->Nested.get(), inner.get());
  c->Nested->KeyID[0] = 9;
  c->Pubkey[0] = 'x';
  EXPECT_EQ(inner->KeyID[0], 1);
  EXPECT_EQ(outer.Pubkey[0], 'n');
  EXPECT_EQ(NodeKeySignature::Clone(nullptr), nullptr);
  EXPECT_EQ(NodeKeySignature::Clone(inner.get())->Nested, nullptr);

  EXPECT_EQ(SigKindString(SigKind::kCredential), "credential");
  EXPECT_EQ(SigKindString(static_cast<SigKind>(9)), "Sig?<9>");
}

TEST(SignerTest, NLPrivateSigns) {
  const key::NLPrivate k = key::NewNLPrivate();
  const KeySigner signer(k);
  // Calling through the base reference exercises the interface that other signers would implement.
  const Signer& s = signer;
  qkatype::AUMSigHash hash{};
  auto sigs = s.SignAUM(hash);
  ASSERT_TRUE(sigs.ok());
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].KeyID, k.KeyID());
  // The key ID serves directly as the Ed25519 public key, and libsodium returns 0 when the
  // signature is valid.
  EXPECT_EQ(crypto_sign_ed25519_verify_detached((*sigs)[0].Signature.data(), hash.data(), hash.size(),
                                                k.KeyID().data()),
            0);
}

}  // namespace
}  // namespace halvern::qka
