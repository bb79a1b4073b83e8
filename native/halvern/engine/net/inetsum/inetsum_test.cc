#include "net/inetsum/inetsum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace halvern::inetsum {
namespace {

// RFC 1071, word by word in network order.
uint16_t ReferenceSum(const std::vector<uint8_t>& b) {
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) s += (b[i] << 8) + (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t MemoryToNetwork(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

TEST(InetSumTest, EveryPathMatchesTheReference) {
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 2, 3, 7, 31, 32, 33, 63, 1500, 1501, 9001, 65535}) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const uint16_t want = ReferenceSum(b);
    EXPECT_EQ(Sum(b), want) << n;
    EXPECT_EQ(MemoryToNetwork(Fold(Accumulate(b))), want) << n;
    // Copying from an odd address sums the same and copies every byte.
    std::vector<uint8_t> src(n + 1), dst(n + 2, 0xee);
    std::copy(b.begin(), b.end(), src.begin() + 1);
    EXPECT_EQ(MemoryToNetwork(Fold(CopyAndAccumulate(dst.data() + 1, src.data() + 1, n))), want) << n;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), dst.begin() + 1)) << n;
    EXPECT_EQ(dst[0], 0xee);
    EXPECT_EQ(dst[n + 1], 0xee);
    // Fed in pieces of every parity, the sum is the same.
    Checksum c;
    size_t i = 0;
    for (size_t step = 1; i < n; step = step % 5 + 1) {
      const size_t k = std::min(step, n - i);
      c.Add(std::span<const uint8_t>(b).subspan(i, k));
      i += k;
    }
    EXPECT_EQ(c.Sum(), want) << n;
  }
}

TEST(InetSumTest, KnownValuesAndIncrementalUpdate) {
  // RFC 1071 section 3 example.
  const std::vector<uint8_t> ex = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Sum(ex), 0xddf2);
  EXPECT_EQ(Checksum().Add(ex).Finish(), 0x220d);
  // An odd last byte is the high byte of a final word; carries wrap around.
  EXPECT_EQ(Sum(std::vector<uint8_t>{0x12}), 0x1200);
  EXPECT_EQ(Sum(std::vector<uint8_t>{0xff, 0xff, 0x00, 0x01}), 0x0001);
  // A word added after an odd piece lands in the other byte halves.
  EXPECT_EQ(Checksum().Add(std::vector<uint8_t>{0xab}).AddU16(0x1234).Sum(),
            ReferenceSum({0xab, 0x12, 0x34}));

  // RFC 1624: the incremental update equals recomputation.
  std::vector<uint8_t> h = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00};
  const uint16_t before = Checksum().Add(h).Finish();
  h[4] = 0xab;
  h[5] = 0xcd;
  EXPECT_EQ(Update16(before, 0x1234, 0xabcd), Checksum().Add(h).Finish());
}

}  // namespace
}  // namespace halvern::inetsum
