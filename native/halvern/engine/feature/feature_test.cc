#include "feature/feature.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace halvern::feature {
namespace {

// The disabled set is computed once per process, so the knob is set before
// the first question (gtest runs this file's tests in one process).
class FeatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("QV_DISABLE_FEATURE", " Corvdrop,qv_omit_NETLOG,,port_mapper", 1);
    setenv("QV_TEST_ALLOW_AUTO_UPDATE", "true", 1);
  }
};

TEST_F(FeatureTest, KnobNormalisation) {
  EXPECT_EQ(EnvDisabled(), (std::vector<std::string>{"corvdrop", "netlog", "port-mapper"}));
  EXPECT_FALSE(Disabled("portmapper"));
  EXPECT_TRUE(Disabled("Port_Mapper"));
}

TEST_F(FeatureTest, RegisterHonoursDisabledAndRejectsDuplicates) {
  EXPECT_FALSE(Register("Corvdrop"));  // normalised for the disabled test
  EXPECT_FALSE(IsRegistered("Corvdrop"));
  EXPECT_TRUE(Register("portmapper"));
  EXPECT_TRUE(IsRegistered("portmapper"));
  EXPECT_FALSE(IsRegistered("PortMapper"));  // registered names are not normalised
  EXPECT_DEATH(Register("portmapper"), "duplicate feature registration for portmapper");
}

TEST_F(FeatureTest, HookSlots) {
  Hook<int()> h;
  EXPECT_FALSE(h.GetOrNil());
  EXPECT_FALSE(h.GetOk().second);
  h.Set([] { return 7; });
  EXPECT_EQ(h.GetOrNil()(), 7);
  EXPECT_DEATH(h.Set([] { return 8; }), "Set on already-set feature hook");
  h.Set([] { return 9; }, "netlog");  // from a disabled feature: ignored
  EXPECT_EQ(h.GetOrNil()(), 7);
  Hook<int()> empty;
  EXPECT_DEATH(empty.Set(nullptr), "Set with zero value");

  Hooks<void()> hs;
  hs.Add([] {});
  hs.Add([] {}, "corvdrop");  // disabled: ignored
  EXPECT_EQ(hs.size(), 1u);
  EXPECT_DEATH(hs.Add(nullptr), "Add with zero value");
}

TEST_F(FeatureTest, CanAutoUpdateNeedsExactlyOne) {
  EXPECT_FALSE(CanAutoUpdate());  // "true" is not "1"; the slot is empty
  EXPECT_EQ(ErrUnavailable().Message(), "feature not included in this build");
}

}  // namespace
}  // namespace halvern::feature
