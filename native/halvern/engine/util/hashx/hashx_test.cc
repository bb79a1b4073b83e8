#include "util/hashx/hashx.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

namespace halvern::hashx {
namespace {

std::array<uint8_t, 32> Sha(const std::vector<uint8_t>& b) {
  std::array<uint8_t, 32> d;
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Odd-sized pieces across the 64-byte buffer boundary must not change which
// bytes reach the hash.
TEST(Block512Test, OddChunksEqualShaOfWhole) {
  std::vector<uint8_t> all;
  Block512 h;
  h.HashUint8(7);
  all.push_back(7);
  std::vector<uint8_t> seventy(70);
  for (size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<uint8_t>(i * 3);
  h.HashBytes(seventy);
  all.insert(all.end(), seventy.begin(), seventy.end());
  const uint64_t n = 0x0102030405060708ULL;
  h.HashUint64(n);
  for (int i = 0; i < 8; ++i) all.push_back(static_cast<uint8_t>(n >> (8 * i)));
  EXPECT_EQ(h.Sum32(), Sha(all));

  // Integers that straddle the buffer end take the slow path.
  for (int i = 0; i < 61; ++i) {
    h.HashUint32(0xdeadbeef + i);
    for (int k = 0; k < 4; ++k) all.push_back(static_cast<uint8_t>((0xdeadbeef + i) >> (8 * k)));
  }
  h.HashString("tail");
  all.insert(all.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(h.Sum32(), Sha(all));  // Sum does not reset
  h.Reset();
  EXPECT_EQ(h.Sum32(), Sha({}));
}

}  // namespace
}  // namespace halvern::hashx
