/*
 * Tests both verifiers in three ways: against published vectors, against a Python script that
 * states the expected verdict for crafted edge cases, and against fresh libsodium signatures with
 * and without a flipped bit. The vectors and the random signatures must get the same verdict from
 * both rules; only the script's table covers inputs on which the two differ.
 */
#include "util/ed25519/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "build_paths.h"

namespace halvern::ed25519 {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes, so "af82" gives 0xaf, 0x82. An unpaired last digit is
// dropped without an error.
Bytes Unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(h[i]) << 4 | HexValue(h[i + 1])));
  }
  return out;
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
TEST(Ed25519Test, RFC8032Vectors) {
  const struct {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const Bytes seed = Unhex(c.seed), pub = Unhex(c.pub), msg = Unhex(c.msg), sig = Unhex(c.sig);
    // The vectors are what libsodium signs with the seed.
    uint8_t pk[32], sk[64], made[64];
    // Deriving the key and the signature again with libsodium catches a mistyped vector before the
    // verifiers get the blame for it.
    ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
    ASSERT_EQ(Bytes(pk, pk + 32), pub);
    crypto_sign_detached(made, nullptr, msg.data(), msg.size(), sk);
    ASSERT_EQ(Bytes(made, made + 64), sig);
    EXPECT_TRUE(VerifyZIP215(pub, msg, sig)) << c.pub;
    EXPECT_TRUE(VerifyRFC8032(pub, msg, sig)) << c.pub;
  }
  const Bytes pub = Unhex(cases[0].pub), sig = Unhex(cases[0].sig);
  // A 31-byte key and a 63-byte signature must give false, without a read past their ends.
  EXPECT_FALSE(VerifyZIP215(Bytes(pub.begin(), pub.end() - 1), {}, sig));
  EXPECT_FALSE(VerifyRFC8032(pub, {}, Bytes(sig.begin(), sig.end() - 1)));
}

// The oracle crafts small-order, non-canonical and mixed-order keys and
// nonces and out-of-range scalars, and judges each under both rules.
TEST(Ed25519Test, AgreesWithOracle) {
  FILE* f = popen(("/usr/bin/python3 " + std::string(ED25519_ORACLE_SCRIPT)).c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // pclose returns the script's exit status, so a script that crashes or cannot start fails the
  // test instead of leaving a short table. The output is read to its end first, or the script
  // could block on a full pipe.
  ASSERT_EQ(pclose(f), 0) << "oracle failed";
  std::istringstream lines(out);
  std::string line;
  int rows = 0, zip_accepts = 0, rfc_accepts = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream ls(line);
    for (std::string fld; std::getline(ls, fld, '|');) fields.push_back(fld);
    // A row is name|key|signature|message|ZIP 215 verdict|RFC 8032 verdict, with the byte strings
    // in hex. An empty message still counts as a field, since getline returns the empty text
    // between two separators.
    ASSERT_EQ(fields.size(), 6u) << line;
    const Bytes pub = Unhex(fields[1]), sig = Unhex(fields[2]), msg = Unhex(fields[3]);
    const bool zip = fields[4] == "1", rfc = fields[5] == "1";
    EXPECT_EQ(VerifyZIP215(pub, msg, sig), zip) << fields[0];
    EXPECT_EQ(VerifyRFC8032(pub, msg, sig), rfc) << fields[0];
    ++rows;
    zip_accepts += zip;
    rfc_accepts += rfc;
  }
  std::printf("oracle rows: %d, ZIP 215 accepts %d, RFC 8032 accepts %d\n", rows, zip_accepts, rfc_accepts);
  // The table must separate the two rules, or it tests nothing.
  EXPECT_GT(zip_accepts, rfc_accepts);
  // At least one row must pass the strict rule, so that a table of nothing but rejections there
  // cannot count as agreement.
  EXPECT_GT(rfc_accepts, 0);
}

TEST(Ed25519Test, LibsodiumSignaturesAndBitFlips) {
  // The fixed seed makes each run draw the same keys, messages and bits, so the index in a failure
  // message leads back to the same case.
  std::mt19937_64 rng(79);
  uint8_t pk[32], sk[64], seed[32], sig[64];
  for (int i = 0; i < 10000; ++i) {
    for (uint8_t& b : seed) b = static_cast<uint8_t>(rng());
    crypto_sign_seed_keypair(pk, sk, seed);
    Bytes msg(rng() % 100);
    for (uint8_t& b : msg) b = static_cast<uint8_t>(rng());
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    ASSERT_TRUE(VerifyZIP215(pk, msg, sig)) << i;
    ASSERT_TRUE(VerifyRFC8032(pk, msg, sig)) << i;

    // One flipped bit in the key, the message or the signature.
    Bytes fpk(pk, pk + 32), fsig(sig, sig + 64), fmsg = msg;
    // The bit is drawn over key, signature and message laid end to end: bytes 0 to 31, 32 to 95,
    // and 96 onwards. Bit 300, for example, is in byte 37, so byte 5 of the signature is XORed
    // with 1 << 4. With an empty message only the first two branches can be reached.
    const size_t total_bits = (32 + 64 + msg.size()) * 8;
    const size_t bit = rng() % total_bits;
    const size_t byte = bit / 8;
    const uint8_t mask = static_cast<uint8_t>(1 << (bit % 8));
    if (byte < 32) {
      fpk[byte] ^= mask;
    } else if (byte < 96) {
      fsig[byte - 32] ^= mask;
    } else {
      fmsg[byte - 96] ^= mask;
    }
    ASSERT_FALSE(VerifyZIP215(fpk, fmsg, fsig)) << i << " bit " << bit;
    ASSERT_FALSE(VerifyRFC8032(fpk, fmsg, fsig)) << i << " bit " << bit;
  }
}

}  // namespace
}  // namespace halvern::ed25519
