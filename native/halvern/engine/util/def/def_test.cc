/*
 * Checks accepted and rejected texts, mostly with a default opposite to the parsed value so that
 * the two can't be confused.
 */
#include "util/def/def.h"

#include <gtest/gtest.h>

namespace halvern::def {
namespace {

TEST(DefTest, BoolAndDuration) {
  EXPECT_TRUE(Bool("", true));
  EXPECT_FALSE(Bool("yes", false));
  EXPECT_TRUE(Bool("T", false));
  EXPECT_FALSE(Bool("False", true));
  EXPECT_TRUE(Bool("tRUE", true));  // not a spelling: the default

  EXPECT_EQ(Duration("1.5s", halvern::Duration(0)), 1500 * kMillisecond);
  EXPECT_EQ(Duration("abc", 3 * kSecond), 3 * kSecond);
  EXPECT_EQ(Duration("", kMinute), kMinute);
  // The sign covers the whole text: minus 165 minutes, not -2h plus 45m.
  EXPECT_EQ(Duration("-2h45m", halvern::Duration(0)), -(2 * kHour + 45 * kMinute));
}

}  // namespace
}  // namespace halvern::def
