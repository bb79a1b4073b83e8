#include "feature/featureknob/featureknob.h"

#include "envknob/envknob.h"
#include "gtest/gtest.h"

namespace halvern::featureknob {
namespace {

TEST(FeatureKnob, SSHFollowsTheDisableKnobOnEachCall) {
  EXPECT_FALSE(CanRunCorvaneSSH());
  envknob::Setenv("QV_DISABLE_SSH_SERVER", "true");
  Error err = CanRunCorvaneSSH();
  envknob::Setenv("QV_DISABLE_SSH_SERVER", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "The Corvane SSH server has been administratively disabled.");
  EXPECT_FALSE(CanRunCorvaneSSH());
}

TEST(FeatureKnob, ExitNodesUsableOnThisPlatform) { EXPECT_FALSE(CanUseExitNode()); }

}  // namespace
}  // namespace halvern::featureknob
