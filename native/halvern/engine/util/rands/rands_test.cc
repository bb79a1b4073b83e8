#include "util/rands/rands.h"

#include <gtest/gtest.h>

#include <set>

namespace halvern::rands {
namespace {

TEST(RandsTest, IntNIsReproducibleAndInRange) {
  // For powers of two the result is the first PCG-DXSM output masked; these
  // were computed independently with Python's arbitrary-precision integers.
  EXPECT_EQ(IntN(1, 8), 0);
  EXPECT_EQ(IntN(42, 8), 2);
  EXPECT_EQ(IntN(12345, 1024), 370);
  EXPECT_EQ(IntN(42, 8), IntN(42, 8));
  std::set<int64_t> seen;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const int64_t v = IntN(seed, 7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
    seen.insert(v);
    EXPECT_EQ(IntN(seed, 1), 0);
  }
  EXPECT_EQ(seen.size(), 7u);  // every value shows up over 200 seeds
}

TEST(RandsTest, HexString) {
  EXPECT_EQ(HexString(0), "");
  const std::string s = HexString(5);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(HexString(100).size(), 100u);
  EXPECT_NE(HexString(32), HexString(32));
}

}  // namespace
}  // namespace halvern::rands
