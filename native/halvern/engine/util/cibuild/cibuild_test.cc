/*
 * Sets both environment variables and checks On() between changes; the order matters because
 * settings carry over.
 */
#include "util/cibuild/cibuild.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace halvern::cibuild {
namespace {

TEST(CibuildTest, On) {
  envknob::Setenv("GITHUB_ACTIONS", "");
  envknob::Setenv("CI", "1");
  EXPECT_FALSE(On());
  envknob::Setenv("CI", "true");
  EXPECT_TRUE(On());
  // With CI emptied, only GITHUB_ACTIONS can make the result true.
  envknob::Setenv("CI", "");
  envknob::Setenv("GITHUB_ACTIONS", "false");
  EXPECT_TRUE(On());
}

}  // namespace
}  // namespace halvern::cibuild
