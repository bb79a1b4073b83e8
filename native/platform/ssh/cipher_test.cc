/*
 * Exercises each supported cipher and MAC pairing through a seal and open round trip, then with
 * single bits flipped, and checks that bad names and sizes are refused. The parameterised test
 * derives its key sizes from KeySizesOf, so it also ties that table to the constructors.
 * Compile-time assertions and a last test cover the move-only key holder.
 */
#include "platform/ssh/cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ssh/secret.h"

namespace halvern::ssh {
namespace {

Secret RandomSecret(size_t n) {
  Secret s(n);
  if (n > 0) randombytes_buf(s.data(), s.size());
  return s;
}

// The braces follow the field order of DirectionKeys, which is iv, key, mac_key, not the order of
// KeySizes.
DirectionKeys RandomKeys(const KeySizes& sizes) {
  return {RandomSecret(sizes.iv), RandomSecret(sizes.key), RandomSecret(sizes.mac_key)};
}

// DirectionKeys holds move-only secrets and so cannot be copied implicitly; the copy has to be
// spelled out field by field.
DirectionKeys CopyKeys(const DirectionKeys& k) {
  return {Secret::CopyOf(k.iv.view()), Secret::CopyOf(k.key.view()), Secret::CopyOf(k.mac_key.view())};
}

struct Spec {
  std::string cipher, mac;
};

class CipherTest : public testing::TestWithParam<Spec> {};

// A framed packet that the sealer protected opens with the same keys, in
// sequence; any flipped bit in the length, the body or the tag is refused.
TEST_P(CipherTest, SealOpenAndTamper) {
  const Spec& s = GetParam();
  InitSodium();
  const DirectionKeys keys = RandomKeys(KeySizesOf(s.cipher, s.mac));
  // The last value is the largest a uint32_t sequence number can hold.
  for (uint32_t seq : {0u, 7u, 0xffffffffu}) {
    // Fresh on both sides: the counter-mode streams move on with each packet.
    auto sealer = NewPacketCipher(s.cipher, s.mac, keys);
    ASSERT_TRUE(sealer.ok()) << sealer.error().Message();
    const size_t block = (*sealer)->BlockSize();
    // The padded part must be a whole number of blocks. With 16-byte blocks, a length that stays
    // apart gives a body of 32; otherwise the body is 44, so that 4 + 44 makes 48.
    const size_t body = (*sealer)->LengthApart() ? 2 * block : 3 * block - 4;
    Bytes packet(4 + body + (*sealer)->TagSize());
    StoreUint32(packet.data(), static_cast<uint32_t>(body));
    for (size_t i = 4; i < 4 + body; ++i) packet[i] = static_cast<uint8_t>(i);
    const Bytes plain(packet.begin(), packet.begin() + 4 + static_cast<ptrdiff_t>(body));
    std::span<uint8_t> all(packet);
    (*sealer)->Seal(seq, all.first(4 + body), all.subspan(4 + body));
    // The length is left out of this comparison because some families send it in the clear.
    EXPECT_NE(Bytes(packet.begin() + 5, packet.begin() + 4 + static_cast<ptrdiff_t>(body)),
              Bytes(plain.begin() + 5, plain.end()));
    // In order: the top byte of the length, a byte of the body, the first and the last byte of the
    // tag, and SIZE_MAX for a packet left as it was.
    for (size_t flip : {size_t{0}, size_t{6}, 4 + body, packet.size() - 1, size_t(SIZE_MAX)}) {
      // Each attempt needs its own opener, since opening a packet may advance the cipher's state
      // and OpenLength may already change the header.
      auto opener = NewPacketCipher(s.cipher, s.mac, CopyKeys(keys));
      ASSERT_TRUE(opener.ok());
      Bytes got = packet;
      if (flip != SIZE_MAX) got[flip] ^= 0x10;
      std::span<uint8_t> g(got);
      // OpenLength must come before Open, which expects a header that has been through it.
      const uint32_t length = (*opener)->OpenLength(seq, g.first((*opener)->HeaderSize()));
      if (flip == SIZE_MAX) {
        EXPECT_EQ(length, body);
        ASSERT_TRUE((*opener)->Open(seq, g.first(4 + body), g.subspan(4 + body)));
        EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 4 + static_cast<ptrdiff_t>(body)),
                  Bytes(plain.begin() + 4, plain.end()));
      } else if (length == body) {
        // The tag is checked only while the length still reads as body. Flipping 0x10 in byte 0 of
        // a clear length of 32 makes it 268435488, which no longer fits the spans used here.
        EXPECT_FALSE((*opener)->Open(seq, g.first(4 + body), g.subspan(4 + body))) << "flipped byte " << flip;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, CipherTest,
                         testing::Values(Spec{std::string(kCipherChacha20Poly1305), ""},
                                         Spec{std::string(kCipherAes128Gcm), ""},
                                         Spec{std::string(kCipherAes256Gcm), ""},
                                         Spec{std::string(kCipherAes128Ctr), std::string(kMacHmacSha256Etm)},
                                         Spec{std::string(kCipherAes256Ctr), std::string(kMacHmacSha512Etm)},
                                         Spec{std::string(kCipherAes128Ctr), std::string(kMacHmacSha256)},
                                         Spec{std::string(kCipherAes256Ctr), std::string(kMacHmacSha512)}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // dashes, dots and at signs of the algorithm names are replaced.
                           std::string name = info.param.cipher + "_" + info.param.mac;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(CipherTest, RefusesUnknownNamesAndWrongSizes) {
  EXPECT_FALSE(NewPacketCipher("3des-cbc", "", DirectionKeys{}).ok());
  // The cipher is known here but the MAC is not, so mac_key stays 0 and the name check fails
  // before any key size is compared.
  EXPECT_FALSE(NewPacketCipher(kCipherAes128Ctr, "hmac-md5", DirectionKeys{}).ok());
  // The second field is the key: 32 bytes where the table asks for 64.
  EXPECT_FALSE(NewPacketCipher(kCipherChacha20Poly1305, "", DirectionKeys{Secret(), Secret(32), Secret()}).ok());
}

template <typename T>
concept Printable = requires(const T& v, std::ostream& os) { os << v; } || requires(const T& v) { v.String(); };

// Key material has no text form, no stream operator and no copy, so no
// format or log call can take it.
static_assert(!Printable<Secret>);
// These are checked at compile time, so making Secret copyable or printable stops the build.
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(!Printable<DirectionKeys>);

TEST(SecretTest, MovesLeaveNothingBehind) {
  Secret a = Secret::CopyOf(std::vector<uint8_t>{1, 2, 3});
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.data()[2], 3);
  // Assigning over a secret that already holds 3 bytes must take the new size.
  b = Secret(5);
  EXPECT_EQ(b.size(), 5u);
}

}  // namespace
}  // namespace halvern::ssh
