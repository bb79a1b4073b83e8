/*
 * Checks that deferred initialisation yields no error, on a repeated call too, and the OS name.
 */
#include "util/syspolicy/internal/internal.h"

#include <gtest/gtest.h>

namespace halvern::internal {
namespace {

TEST(PolicyInternalTest, DefaultsOfThisSystem) {
  EXPECT_FALSE(Init().Do());
  EXPECT_FALSE(Init().Do());
  EXPECT_EQ(OSForTesting(), "linux");
}

}  // namespace
}  // namespace halvern::internal
