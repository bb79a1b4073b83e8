/*
 * Checks that both queries are false and that AssertInTest dies with its message.
 */
#include "util/testenv/testenv.h"

#include <gtest/gtest.h>

namespace halvern::testenv {
namespace {

TEST(TestenvDeathTest, AssertInTestAborts) {
  EXPECT_FALSE(InTest());
  EXPECT_FALSE(InSynctestBubble());
  EXPECT_DEATH(AssertInTest(), "func called outside of test binary");
}

}  // namespace
}  // namespace halvern::testenv
