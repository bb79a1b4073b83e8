/*
 * Exercises the key types against published vectors, libsodium and, where installed, the wg tool,
 * so that agreement does not rest on the engine's own code alone. Most tests build keys from text
 * through MustText, then compare derived keys, text forms or sealed bytes with known values.
 * Failure tests load a valid key first and check that a refused input leaves it untouched. Misuse
 * such as a zero key or a wrong raw size is expected to abort, and is tested apart from input
 * errors, which come back as values.
 */
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "types/key/chal.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/key/util.h"
#include "types/key/zuzu.h"

namespace halvern::key {
namespace {

// Decodes test vectors. Empty input returns early, as in the vector with an empty message, and a
// decoding failure is recorded without stopping the test.
std::vector<uint8_t> Unhex(std::string_view hex) {
  if (hex.empty()) return {};
  std::vector<uint8_t> out(hex.size() / 2);
  size_t n = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &n, nullptr), 0);
  out.resize(n);
  return out;
}

// An empty prefix makes the engine's own encoder give bare digits.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  appendHexKey(out, "", b);
  return out;
}

// Parses text that is expected to be valid. A failure is recorded by EXPECT_FALSE and k is still
// returned, since the ASSERT macros cannot be used in a function that returns a value.
template <typename T>
T MustText(std::string_view text) {
  T k;
  Error err = k.UnmarshalText(text);
  EXPECT_FALSE(err) << err.Message();
  return k;
}

// Private keys must not be printable by accident: no String (so Sprintf
// refuses them at compile time) and no stream output.
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
static_assert(!HasStringMethod<NodePrivate> && !Streamable<NodePrivate>);
static_assert(!HasStringMethod<MachinePrivate> && !Streamable<MachinePrivate>);
static_assert(!HasStringMethod<DiscoPrivate> && !Streamable<DiscoPrivate>);
static_assert(!HasStringMethod<DiscoShared> && !Streamable<DiscoShared>);
static_assert(!HasStringMethod<NLPrivate> && !Streamable<NLPrivate>);
static_assert(!HasStringMethod<ZUZUMesh> && !Streamable<ZUZUMesh>);

// RFC 7748 section 6.1.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Both private values are stored unclamped: Alice's starts with 0x77 and Bob's with 0x5d, each
// with low bits set. Matching public keys therefore show that deriving the public key clamps the
// scalar. The machine key made from Alice's digits gives the same point, differing only in its
// prefix.
TEST(NodeKeyTest, X25519Vectors) {
  const NodePrivate alice = MustText<NodePrivate>("privkey:" + std::string(kAlicePriv));
  const NodePrivate bob = MustText<NodePrivate>("privkey:" + std::string(kBobPriv));
  EXPECT_EQ(alice.Public().UntypedHexString(), kAlicePub);
  EXPECT_EQ(bob.Public().UntypedHexString(), kBobPub);
  EXPECT_EQ(MustText<MachinePrivate>("privkey:" + std::string(kAlicePriv)).Public().String(),
            "mkey:" + std::string(kAlicePub));
}

TEST(NodeKeyTest, PublicKeyMatchesWireGuardTools) {
  // Runs a shell command and returns its output without trailing newlines. A command that cannot
  // be started and one that prints nothing both give an empty string, so callers check what they
  // get.
  auto run = [](const std::string& cmd) -> std::string {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return "";
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  // The shell prints a path only when it finds wg, so empty output means the tool is absent and
  // the test is skipped, not failed.
  if (run("command -v wg").empty()) GTEST_SKIP() << "wg (wireguard-tools) is not installed; run scripts/setup";
  const std::string priv_b64 = run("umask 077; wg genkey 2>/dev/null");
  // 32 bytes in padded base64 take 44 characters: eleven groups of four. The check also stops the
  // test before an empty or cut-off key reaches the next command.
  ASSERT_EQ(priv_b64.size(), 44u);
  // The base64 alphabet has no single quote, so the key can stand between quotes in the shell
  // command.
  const std::string pub_b64 = run("printf '%s\\n' '" + priv_b64 + "' | wg pubkey");
  ASSERT_EQ(pub_b64.size(), 44u);

  std::array<uint8_t, 32> raw;
  size_t n = 0;
  // The ORIGINAL variant is the standard alphabet with padding, which is the form wg prints.
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), priv_b64.data(), priv_b64.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(n, 32u);
  const NodePrivate k = MustText<NodePrivate>("privkey:" + Hex(raw));
  EXPECT_EQ(Base64Std(k.Public().Raw32()), pub_b64);
}

// Clamping clears the low three bits of byte 0, clears the top bit of byte 31 and sets the bit
// below it, which leaves byte 31 between 0x40 and 0x7f. An unclamped random key would meet this
// about once in 32 tries, so one draw would prove little; 32 in a row settle it.
TEST(NodeKeyTest, NewNodeIsClamped) {
  for (int i = 0; i < 32; ++i) {
    const std::array<uint8_t, 32> raw = NewNode().Raw32();
    EXPECT_EQ(raw[0] & 7, 0);
    EXPECT_GE(raw[31], 0x40);
    EXPECT_LE(raw[31], 0x7f);
  }
  EXPECT_FALSE(NewNode().Equal(NewNode()));
}

TEST(NodeKeyTest, TextForms) {
  const std::string lower = "nodekey:" + std::string(kAlicePub);
  std::string upper = lower;
  // Starts at 8, the length of "nodekey:", because only the digits are read without regard to case
  // here.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const NodePublic a = MustText<NodePublic>(lower);
  EXPECT_EQ(MustText<NodePublic>(upper), a);
  EXPECT_EQ(a.String(), lower);
  EXPECT_EQ(Sprintf("%v", a), lower);
  EXPECT_EQ(*ParseNodePublicUntyped(kAlicePub), a);

  // The text already in the string must survive, which shows that AppendText adds and does not
  // replace.
  std::string appended = "x=";
  a.AppendText(appended);
  EXPECT_EQ(appended, "x=" + lower);

  // Node and machine private keys share a text form; the destination type
  // decides what it is.
  const NodePrivate np = MustText<NodePrivate>("privkey:" + std::string(kBobPriv));
  const MachinePrivate mp = MustText<MachinePrivate>(np.MarshalText());
  EXPECT_EQ(mp.MarshalText(), np.MarshalText());
  // Bob's first byte, 0x5d, has low bits set, so equal bytes show that parsing keeps the digits as
  // given and does not clamp them.
  EXPECT_EQ(Hex(mp.UntypedBytes()), kBobPriv);
}

TEST(NodeKeyTest, ParseErrors) {
  const std::string digits(kAlicePub);
  struct Case {
    std::string text, want;
  };
  // The rows cover a wrong length, another type's prefix, a prefix without its colon, no text at
  // all, and a bad digit at either end. The last row matters most: 63 good digits come before the
  // "g", so a parser that wrote straight into the key would already have changed it.
  const Case cases[] = {
      {"nodekey:" + digits.substr(0, 63), "key hex has the wrong size, got 63 want 64"},
      {"mkey:" + digits, "key hex string doesn't have expected type prefix nodekey:"},
      {"nodekey", "key hex string doesn't have expected type prefix nodekey:"},
      {"", "key hex string doesn't have expected type prefix nodekey:"},
      {"nodekey:g" + digits.substr(1), "invalid hex character in key"},
      {"nodekey:" + digits.substr(0, 62) + "0g", "invalid hex character in key"},
  };
  for (const Case& c : cases) {
    // Preloaded with Bob's key while the rows use Alice's digits, so even a partial write would
    // show.
    NodePublic k = MustText<NodePublic>("nodekey:" + std::string(kBobPub));
    EXPECT_EQ(k.UnmarshalText(c.text).Message(), c.want) << c.text;
    // A failed parse leaves the key as it was, not half written.
    EXPECT_EQ(k.UntypedHexString(), kBobPub) << c.text;
  }
  EXPECT_EQ(ParseNodePublicUntyped(digits.substr(2)).error().Message(), "key hex has the wrong size, got 62 want 64");
  // The untyped parsers share the digit check: "zz" keeps the length at 64, so the characters are
  // what is refused.
  EXPECT_EQ(ParseMachinePublicUntyped("zz" + digits.substr(2)).error().Message(), "invalid hex character in key");

  NodePrivate priv = MustText<NodePrivate>("privkey:" + std::string(kAlicePriv));
  // Bob's digits with a spoiled last byte must not replace any of Alice's key, which the derived
  // public key below confirms.
  EXPECT_TRUE(priv.UnmarshalText("privkey:" + std::string(kBobPriv).substr(0, 62) + "xx"));
  EXPECT_EQ(priv.Public().UntypedHexString(), kAlicePub);
}

TEST(NodeKeyTest, BinaryForm) {
  const NodePublic a = MustText<NodePublic>("nodekey:" + std::string(kAlicePub));
  const std::vector<uint8_t> bin = a.MarshalBinary();
  // Two type bytes, "np", followed by the 32 key bytes.
  ASSERT_EQ(bin.size(), 34u);
  EXPECT_EQ(bin[0], 'n');
  EXPECT_EQ(bin[1], 'p');
  NodePublic b;
  EXPECT_FALSE(b.UnmarshalBinary(bin));
  EXPECT_EQ(b, a);

  std::vector<uint8_t> long_form = bin;
  // The prefix is still right here, so the length is what gets reported: 35 instead of 34.
  long_form.push_back(0);
  EXPECT_EQ(b.UnmarshalBinary(long_form).Message(), "incorrect len for NodePublic (35 != 34)");
  std::vector<uint8_t> bad_prefix = bin;
  bad_prefix[1] = 'q';
  EXPECT_EQ(b.UnmarshalBinary(bad_prefix).Message(), "missing/incorrect type prefix np");
  // Empty input is wrong in both length and prefix; the prefix error shows that the prefix is
  // checked first.
  EXPECT_EQ(b.UnmarshalBinary({}).Message(), "missing/incorrect type prefix np");
  EXPECT_EQ(b, a);
}

TEST(NodeKeyTest, ShortForms) {
  EXPECT_EQ(NodePublic().ShortString(), "");
  std::array<uint8_t, 32> raw{};
  // Five base64 characters cover only the first 30 bits, so a 1 in the last byte does not show.
  // The key is not zero, though, so it gets brackets and not the empty string.
  raw[31] = 1;
  EXPECT_EQ(NodePublicFromRaw32(raw).ShortString(), "[AAAAA]");
  EXPECT_EQ(MachinePublic().ShortString(), "");

  // Unlike ShortString, this form is also written out for the zero key.
  EXPECT_EQ(NodePublic().WireGuardGoString(), "peer(AAAA\u2026AAAA)");
  // The ellipsis takes three bytes in UTF-8: 5 for "peer(", 4, 3, 4 and 1 for ")" make 17.
  EXPECT_EQ(NodePublic().WireGuardGoString().size(), 17u);
  const NodePublic a = MustText<NodePublic>("nodekey:" + std::string(kAlicePub));
  const std::string b64 = Base64Std(a.Raw32());  // hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=
  // The base64 text has 44 characters and the last is "=", so characters 39 to 42 are the final
  // four that carry data. For this key the result is "peer(hSDw", the ellipsis, then "bTmo)".
  EXPECT_EQ(a.WireGuardGoString(), "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")");
  EXPECT_EQ(a.ShortString(), "[" + b64.substr(0, 5) + "]");

  const NodePublic marked = NodePublicWithBadOldPrefix(a);
  // Eight base64 characters stand for exactly 6 bytes, so the marker replaces bytes 0 to 5. The
  // next check starts at byte 6, which is hex digit 12, and expects the rest of the key unchanged.
  EXPECT_EQ(Base64Std(marked.Raw32()).substr(0, 8), "bad01dd0");
  EXPECT_EQ(Hex(std::span(marked.Raw32()).subspan(6)), std::string(kAlicePub).substr(12));

  // The ninth byte, 0xff, lies just past the 8 bytes shown and must not appear in the short form.
  std::array<uint8_t, 32> d{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(DiscoPublicFromRaw32(d).ShortString(), "d:0123456789abcdef");
  EXPECT_EQ(DiscoPublic().ShortString(), "");
}

TEST(NodeKeyTest, OrderingAndHashing) {
  std::array<uint8_t, 32> lo{}, hi{};
  // As signed bytes, 0x80 would be -128 and sort below 0x01, reversing the expectations that
  // follow.
  lo[0] = 0x01;
  hi[0] = 0x80;  // unsigned comparison
  const NodePublic a = NodePublicFromRaw32(lo), b = NodePublicFromRaw32(hi);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  // The repeated a must collapse into one entry, which needs hashing and equality to agree.
  std::unordered_set<NodePublic> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(NodeKeyTest, SealOpenInteroperatesWithNaClBox) {
  const NodePrivate alice = MustText<NodePrivate>("privkey:" + std::string(kAlicePriv));
  const NodePrivate bob = MustText<NodePrivate>("privkey:" + std::string(kBobPriv));
  const std::string msg = "hello, peer";
  const std::vector<uint8_t> clear(msg.begin(), msg.end());
  const std::vector<uint8_t> sealed = alice.SealTo(bob.Public(), clear);
  // A 24-byte nonce, a 16-byte authentication tag and 11 bytes of message: 51 in all.
  ASSERT_EQ(sealed.size(), 24 + 16 + clear.size());

  // A plain NaCl box opens it: nonce first, then the box.
  std::vector<uint8_t> plain(clear.size());
  const std::vector<uint8_t> bob_priv = Unhex(kBobPriv);
  // The nonce is read from the start of the sealed bytes and the box from offset 24. Opening takes
  // the sender's public key and the receiver's private key.
  ASSERT_EQ(crypto_box_open_easy(plain.data(), sealed.data() + 24, sealed.size() - 24, sealed.data(),
                                 alice.Public().Raw32().data(), bob_priv.data()),
            0);
  EXPECT_EQ(plain, clear);

  auto opened = bob.OpenFrom(alice.Public(), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, clear);

  // Flips one bit in each byte in turn, so the nonce (0 to 23), the tag (24 to 39) and the
  // encrypted message (40 to 50) are all shown to be covered.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(bob.OpenFrom(alice.Public(), bad).has_value()) << "flipped byte " << i;
  }
  // 23 bytes cannot even hold the nonce; the length has to be checked before the nonce is split
  // off.
  EXPECT_FALSE(bob.OpenFrom(alice.Public(), std::span(sealed).first(23)).has_value());
  // Naming the wrong sender gives another shared key, so authentication fails.
  EXPECT_FALSE(bob.OpenFrom(bob.Public(), sealed).has_value());
  EXPECT_NE(alice.SealTo(bob.Public(), clear), sealed);  // fresh nonce
}

TEST(DiscoKeyTest, SharedKeySealOpen) {
  const DiscoPrivate a = NewDisco(), b = NewDisco();
  const DiscoShared ab = a.Shared(b.Public()), ba = b.Shared(a.Public());
  // Each side combines its own private key with the other's public key and must arrive at the same
  // result, or neither could open what the other sealed.
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_FALSE(ab.Equal(a.Shared(NewDisco().Public())));

  const std::vector<uint8_t> clear = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> sealed = ab.Seal(clear);
  ASSERT_EQ(sealed.size(), 24 + 16 + clear.size());
  EXPECT_EQ(ba.Open(sealed), clear);
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<uint8_t> bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(ba.Open(bad).has_value()) << "flipped byte " << i;
  }
  EXPECT_FALSE(ba.Open(std::span(sealed).first(23)).has_value());
  // An empty message seals to 40 bytes and opens to an empty vector, which is distinct from the
  // nullopt of a failed open.
  EXPECT_EQ(ba.Open(ab.Seal({})), std::vector<uint8_t>{});

  // A low-order peer key gives a key nonetheless, not an abort.
  const DiscoShared low = a.Shared(DiscoPublicFromRaw32(std::array<uint8_t, 32>{1}));
  // The plain X25519 result for such a point is all zero, which Seal would refuse; a non-zero key
  // shows that a derivation step follows the multiplication.
  EXPECT_FALSE(low.IsZero());
}

TEST(DiscoKeyTest, PublicTextAndSortedPair) {
  const DiscoPublic a = NewDisco().Public(), b = NewDisco().Public();
  DiscoPublic back;
  EXPECT_FALSE(back.UnmarshalText(a.MarshalText()));
  EXPECT_EQ(back, a);
  EXPECT_TRUE(a.MarshalText().starts_with("discokey:"));
  // "discokey:" is 9 characters long, so the digits stay valid and only the prefix is wrong.
  EXPECT_EQ(back.UnmarshalText("nodekey:" + a.MarshalText().substr(9)).Message(),
            "key hex string doesn't have expected type prefix discokey:");

  const SortedPairOfDiscoPublic p1 = NewSortedPairOfDiscoPublic(a, b), p2 = NewSortedPairOfDiscoPublic(b, a);
  EXPECT_TRUE(p1.Equal(p2));
  EXPECT_EQ(std::hash<SortedPairOfDiscoPublic>()(p1), std::hash<SortedPairOfDiscoPublic>()(p2));
  EXPECT_LT(p1.first().Compare(p1.second()), 0);
  EXPECT_EQ(p1.String(), p1.first().ShortString() + " <=> " + p1.second().ShortString());
  // The zero key sorts first and has an empty short form, so the text begins with the space before
  // the arrow.
  EXPECT_EQ(NewSortedPairOfDiscoPublic(a, DiscoPublic()).String(), " <=> " + a.ShortString());
}

// EXPECT_DEATH runs each statement in a child process and matches its error output, so an abort
// does not end the test run.
TEST(KeyDeathTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(NodePublicFromRaw32(std::vector<uint8_t>(31)), "input has wrong size");
  EXPECT_DEATH(NodePrivate().Public(), "can't take the public key of a zero NodePrivate");
  EXPECT_DEATH(MachinePrivate().Public(), "can't take the public key of a zero MachinePrivate");
  EXPECT_DEATH(DiscoPrivate().Public(), "can't take the public key of a zero DiscoPrivate");
  EXPECT_DEATH(NewNode().SealTo(NodePublic(), {}), "can't seal with zero keys");
  // The empty input is also too short to open, so the key check must come before the length check
  // for this to abort and not return nullopt.
  EXPECT_DEATH(NodePrivate().OpenFrom(NewNode().Public(), {}), "can't open with zero keys");
  EXPECT_DEATH(NewDisco().Shared(DiscoPublic()), "can't compute shared secret with zero keys");
  EXPECT_DEATH(DiscoShared().Seal({}), "can't seal with zero key");
  EXPECT_DEATH(DiscoShared().Open({}), "can't open with zero key");
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(NLKeyTest, Ed25519Vectors) {
  struct Case {
    std::string_view seed, pub, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    // The private text form holds the seed followed by the public key, 128 digits in all.
    const NLPrivate k = MustText<NLPrivate>("nlpriv:" + std::string(c.seed) + std::string(c.pub));
    std::array<uint8_t, 64> sk;
    const std::vector<uint8_t> seed_pub = Unhex(std::string(c.seed) + std::string(c.pub));
    // Seed then public key is also libsodium's 64-byte secret key layout, so the decoded bytes
    // fill sk exactly.
    std::copy(seed_pub.begin(), seed_pub.end(), sk.begin());
    // Signs through ed25519Sign because these messages are 0, 1 and 2 bytes long, while SignAUM
    // takes an AUMSigHash.
    EXPECT_EQ(Hex(ed25519Sign(sk, Unhex(c.msg))), c.sig);
    EXPECT_EQ(Hex(k.KeyID()), c.pub);
    EXPECT_EQ(k.Public().MarshalText(), "nlpub:" + std::string(c.pub));
  }
}

TEST(NLKeyTest, SignAUMVerifiesWithPublic) {
  const NLPrivate k = NewNLPrivate();
  qkatype::AUMSigHash hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i);
  auto sigs = k.SignAUM(hash);
  ASSERT_TRUE(sigs.ok());
  ASSERT_EQ(sigs->size(), 1u);
  const qkatype::Signature& sig = (*sigs)[0];
  EXPECT_EQ(sig.KeyID, k.KeyID());
  EXPECT_EQ(sig.KeyID, k.Public().KeyID());
  ASSERT_EQ(sig.Signature.size(), 64u);
  // Verified by libsodium directly, with the key ID passed as the public key: the ID is the raw 32
  // bytes, not a digest of them.
  EXPECT_EQ(crypto_sign_ed25519_verify_detached(sig.Signature.data(), hash.data(), hash.size(),
                                                k.Public().KeyID().data()),
            0);
  // Ed25519 signatures are deterministic, so signing the same hash by the other method must give
  // identical bytes.
  EXPECT_EQ(*k.SignNKS(hash), sig.Signature);
  // One changed bit must make the same signature fail, which shows that it is bound to the hash.
  hash[0] ^= 1;
  EXPECT_NE(crypto_sign_ed25519_verify_detached(sig.Signature.data(), hash.data(), hash.size(),
                                                k.Public().KeyID().data()),
            0);
}

TEST(NLKeyTest, TextForms) {
  const std::string digits(kAlicePub);
  const NLPublic a = MustText<NLPublic>("nlpub:" + digits);
  // Both prefixes are read into the same key; MarshalText writes "nlpub:" and CLIString writes
  // "qlpub:".
  EXPECT_EQ(MustText<NLPublic>("qlpub:" + digits), a);
  EXPECT_EQ(a.MarshalText(), "nlpub:" + digits);
  EXPECT_EQ(a.CLIString(), "qlpub:" + digits);

  NLPublic k;
  // Without the colon neither prefix matches, and the error names "qlpub:", not the prefix
  // MarshalText writes.
  EXPECT_EQ(k.UnmarshalText("nlpub" + digits).Message(), "key hex string doesn't have expected type prefix qlpub:");
  EXPECT_EQ(k.UnmarshalText("nlpub:" + digits.substr(1)).Message(), "key hex has the wrong size, got 63 want 64");
  NLPrivate p;
  EXPECT_EQ(p.UnmarshalText("nlpriv:" + digits).Message(), "key hex has the wrong size, got 64 want 128");

  const NLPrivate fresh = NewNLPrivate();
  EXPECT_EQ(MustText<NLPrivate>(fresh.MarshalText()), fresh);
  EXPECT_TRUE(fresh.MarshalText().starts_with("nlpriv:"));
  EXPECT_EQ(fresh.MarshalText().size(), 7u + 128);
  EXPECT_TRUE(NLPrivate().IsZero());
  EXPECT_FALSE(fresh.IsZero());

  // Two bytes are accepted and the rest of the key stays zero: 4 digits from the input, then 60
  // zeros.
  EXPECT_EQ(NLPublicFromEd25519Unsafe(std::vector<uint8_t>{1, 2}).MarshalText(),
            "nlpub:0102" + std::string(60, '0'));

  const ChallengePublic c = MustText<ChallengePublic>("chalpub:" + digits);
  EXPECT_EQ(c.String(), "chalpub:" + digits);
  EXPECT_TRUE(ChallengePublic().IsZero());
}

TEST(ZUZUMeshTest, JSONForms) {
  const std::string digits(kAlicePub);
  ZUZUMesh m;
  // The mesh key's text is bare hex without a type prefix, and its JSON is the same digits in
  // quotes.
  EXPECT_FALSE(m.UnmarshalJSON("\"" + digits + "\""));
  EXPECT_EQ(m.MarshalText(), digits);
  EXPECT_EQ(m.MarshalJSON(), "\"" + digits + "\"");
  EXPECT_FALSE(m.IsZero());

  std::string upper = digits;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  ZUZUMesh u;
  EXPECT_FALSE(u.UnmarshalJSON("\"" + upper + "\""));
  EXPECT_TRUE(u.Equal(m));

  struct Case {
    std::string json, want;
    bool invalid_mesh_key;
  };
  // Digits are decoded before the size is checked, so an odd count or a bad character gives a
  // decoding error. Each message contains "invalid mesh key", but only the three size errors match
  // ErrInvalidMeshKey, so callers must test with Is and not by text. Input that is not a JSON
  // string is reported as a key of length 0.
  const Case cases[] = {
      {"\"" + digits.substr(2) + "\"",
       "types/key/zuzu: cannot unmarshal, incorrect size mesh key len: 31, must be 32, invalid mesh key", true},
      {"\"" + digits + "0\"", "types/key/zuzu: cannot unmarshal, invalid mesh key: encoding/hex: odd length hex string",
       false},
      {"\"" + digits.substr(0, 63) + "g\"",
       "types/key/zuzu: cannot unmarshal, invalid mesh key: encoding/hex: invalid byte: U+0067 'g'", false},
      {"12", "types/key/zuzu: cannot unmarshal, incorrect size mesh key len: 0, must be 32, invalid mesh key", true},
      {"not json", "types/key/zuzu: cannot unmarshal, incorrect size mesh key len: 0, must be 32, invalid mesh key",
       true},
  };
  for (const Case& c : cases) {
    ZUZUMesh k = m;
    Error err = k.UnmarshalJSON(c.json);
    EXPECT_EQ(err.Message(), c.want) << c.json;
    EXPECT_EQ(Is(err, ErrInvalidMeshKey()), c.invalid_mesh_key) << c.json;
    EXPECT_TRUE(k.Equal(m)) << c.json;
  }
}

TEST(HardwareAttestationTest, TextAndPointCheck) {
  EXPECT_TRUE(Is(NewHardwareAttestationKey().error(), ErrUnsupported()));
  EXPECT_TRUE(Is(NewEmptyHardwareAttestationKey().error(), ErrUnsupported()));
  EXPECT_EQ(ErrUnsupported().Message(), "key type not supported on this platform");

  HardwareAttestationPublic zero;
  EXPECT_EQ(zero.MarshalText(), "");
  std::string appended;
  zero.AppendText(appended);
  // AppendText writes the zero key out in full, 65 zero bytes as 130 digits, where MarshalText
  // gives nothing.
  EXPECT_EQ(appended, "hwattestpub:" + std::string(130, '0'));
  EXPECT_TRUE(HardwareAttestationPublicFromPlatformKey(nullptr).IsZero());

  // The P-256 base point.
  const std::string g =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315e"
      "cecbb6406837bf51f5";
  HardwareAttestationPublic k;
  EXPECT_FALSE(k.UnmarshalText("hwattestpub:" + g));
  EXPECT_EQ(k.MarshalText(), "hwattestpub:" + g);
  EXPECT_FALSE(k.IsZero());

  std::string off_curve = g;
  // Changes the last digit of Y from 5 to 4. X stays the same, and a given X has at most two
  // matching Y values, so the new point is off the curve although its length and first byte are
  // right.
  off_curve.back() = '4';
  HardwareAttestationPublic kept = k;
  EXPECT_THAT(kept.UnmarshalText("hwattestpub:" + off_curve).Message(), testing::HasSubstr("P-256"));
  EXPECT_EQ(kept, k);
  // Dropping the leading "04" leaves 64 bytes, so the length check refuses the text before the
  // point is looked at.
  EXPECT_EQ(kept.UnmarshalText("hwattestpub:" + g.substr(2)).Message(), "key hex has the wrong size, got 128 want 130");
  // Empty text is a success, not an error, and replaces the stored key with zero.
  EXPECT_FALSE(kept.UnmarshalText(""));
  EXPECT_TRUE(kept.IsZero());
}

}  // namespace
}  // namespace halvern::key
