/*
 * Checks both sides of the placeholder key: the calls that must succeed quietly, also on a clone,
 * and the two that must kill the process.
 */
#include "ipn/ipnlocal/noop_attestation_key.h"

#include <gtest/gtest.h>

namespace halvern::ipnlocal {
namespace {

TEST(NoopAttestationKeyTest, StandsForNoKey) {
  NoopAttestationKey k;
  EXPECT_TRUE(k.IsZero());
  EXPECT_TRUE(k.Clone()->IsZero());
  EXPECT_EQ(*k.MarshalJSON(), "");
  // An Error tests true when it holds a failure, so EXPECT_FALSE here asserts success.
  EXPECT_FALSE(k.UnmarshalJSON("{\"anything\":1}"));
  EXPECT_FALSE(k.Close());
}

TEST(NoopAttestationKeyDeathTest, UseWithoutIsZeroCheckIsFatal) {
  NoopAttestationKey k;
  EXPECT_DEATH(k.Public(), "noopAttestationKey.Public should not be called; missing IsZero check somewhere\\?");
  const uint8_t digest[32] = {};
  EXPECT_DEATH((void)k.Sign(digest), "noopAttestationKey.Sign should not be called");
}

}  // namespace
}  // namespace halvern::ipnlocal
