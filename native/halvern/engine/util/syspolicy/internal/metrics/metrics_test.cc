/*
 * Turns publishing on for a platform that has it off by default, then follows the metric values
 * through a series of reports. The steps depend on their order: metrics live as long as the
 * process, so later expectations include the effects of earlier reports.
 */
#include "util/syspolicy/internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include "util/clientmetric/clientmetric.h"

namespace halvern::internal::metrics {
namespace {

// Returns -1 to tell an unpublished metric from one published with value 0.
int64_t ValueOf(const std::string& name) {
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;  // not published
}

TEST(PolicyMetricsTest, ReportingOnPublishesPerScopeAndSetting) {
  EXPECT_FALSE(ShouldReport());  // this platform does not report
  // Has to precede the first report, because metrics built while reporting is off stay
  // unpublished.
  SetShouldReportForTest(true);
  const setting::Origin device(setting::kDeviceScope, "MDM");
  const setting::Origin user(setting::PolicyScope(setting::kUserSetting, "u", ""));
  const setting::Definition dev_setting(pkey::Key("Net/Exit.Node"), setting::kDeviceSetting,
                                        setting::kStringValue);
  const setting::Definition user_setting(pkey::Key("Hide.Menu"), setting::kUserSetting,
                                         setting::kVisibilityValue);

  Reset(device);
  ReportConfigured(device, dev_setting, setting::RawValue::Of(std::string("x")));
  EXPECT_EQ(ValueOf("linux_syspolicy_any"), 1);
  EXPECT_EQ(ValueOf("linux_syspolicy_Net_Exit_Node"), 1);
  EXPECT_EQ(ValueOf("linux_syspolicy_Net_Exit_Node_error"), 0);
  Reset(device);
  EXPECT_EQ(ValueOf("linux_syspolicy_any"), 0);

  // A device setting has only a device entry: a user-scope report leaves its
  // metrics alone but still counts at the user scope.
  ReportError(user, dev_setting, Error::New("unreadable"));
  // Still 1 from the first report: Reset cleared only the scope's gauge, and the user-scope error
  // found no entry to write to.
  EXPECT_EQ(ValueOf("linux_syspolicy_Net_Exit_Node"), 1);
  EXPECT_EQ(ValueOf("linux_syspolicy_Net_Exit_Node_user_error"), -1);
  EXPECT_EQ(ValueOf("linux_syspolicy_user_errors"), 1);

  ReportError(user, user_setting, Error::New("unreadable"));
  EXPECT_EQ(ValueOf("linux_syspolicy_Hide_Menu_user_error"), 1);
  // The profile entry exists at 0 because a user setting's entries are all created together.
  EXPECT_EQ(ValueOf("linux_syspolicy_Hide_Menu_profile"), 0);
  ReportNotConfigured(user, user_setting);
  EXPECT_EQ(ValueOf("linux_syspolicy_Hide_Menu_user_error"), 0);
  // The gauge above fell back to 0, but the counter keeps both errors, including the one reported
  // for the device setting.
  EXPECT_EQ(ValueOf("linux_syspolicy_user_errors"), 2);
}

}  // namespace
}  // namespace halvern::internal::metrics
