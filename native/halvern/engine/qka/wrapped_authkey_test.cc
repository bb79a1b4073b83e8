#include <gtest/gtest.h>
#include <sodium.h>

#include "qka/qka_test_util.h"
#include "qka/sig_sign.h"
#include "qka/wrapped_authkey.h"
#include "types/key/util.h"

namespace halvern::qka {
namespace {

TEST(WrappedAuthkeyTest, Decode) {
  const key::NLPrivate trusted = key::NewNLPrivate();
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> priv;
  crypto_sign_keypair(pub.data(), priv.data());
  const NodeKeySignature cred = testutil::CredentialSig(trusted, std::vector<uint8_t>(pub.begin(), pub.end()));
  const std::string sig64 = testutil::RawBase64(cred.Serialize()), priv64 = testutil::RawBase64(priv);
  const std::string plain = "qvkey-auth-k1Abc-DEF";

  const struct {
    const char* name;
    std::string text;
    std::string want_key;
    bool wrapped, malformed;
    std::string want_log;
  } cases[] = {
      {"plain", plain, plain, false, false, ""},
      {"wrapped", plain + "--QL" + sig64 + "-" + priv64, plain, true, false, ""},
      {"no delimiter", plain + "--QL" + sig64, plain, false, true, "decoding wrapped auth-key: did not find delimiter"},
      {"bad signature text", plain + "--QL" + "ab!d-" + priv64, plain, false, true,
       "decoding wrapped auth-key: signature decode: illegal base64 data at input byte 2"},
      {"padded private key", plain + "--QL" + sig64 + "-" + priv64 + "==", plain, false, true,
       "decoding wrapped auth-key: priv decode: illegal base64 data at input byte 86"},
      {"not a signature", plain + "--QL" + "/w-" + priv64, plain, false, true,
       "decoding wrapped auth-key: signature: cbor: unexpected break at offset 1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const logger::Logf logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
    const WrappedAuthkey got = DecodeWrappedAuthkey(c.text, logf);
    EXPECT_EQ(got.authkey, c.want_key) << c.name;
    EXPECT_EQ(got.wrapped, c.wrapped) << c.name;
    EXPECT_EQ(got.malformed, c.malformed) << c.name;
    EXPECT_EQ(lines, c.want_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want_log})
        << c.name;
    for (const std::string& l : lines) EXPECT_EQ(l.find(priv64.substr(0, 16)), std::string::npos) << c.name;
    if (c.wrapped) {
      ASSERT_NE(got.sig, nullptr);
      EXPECT_EQ(got.sig->Serialize(), cred.Serialize());
      EXPECT_EQ(got.priv, std::vector<uint8_t>(priv.begin(), priv.end()));
    } else {
      EXPECT_TRUE(got.priv.empty()) << c.name;
    }
  }

  // What registration does with a wrapped key: sign the new node key.
  const WrappedAuthkey w = DecodeWrappedAuthkey(plain + "--QL" + sig64 + "-" + priv64, {});
  const key::NodePublic node = testutil::NewNodeKey();
  auto signed_bytes = SignByCredential(w.priv, *w.sig, node);
  ASSERT_TRUE(signed_bytes.ok());
  NodeKeySignature nks;
  ASSERT_FALSE(nks.Unserialize(*signed_bytes));
  EXPECT_FALSE(nks.verifySignature(node, testutil::TrustedKey(trusted)));
}

}  // namespace
}  // namespace halvern::qka
