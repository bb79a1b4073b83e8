/*
 * Reads every kind of value through the process's client and expects the caller's own default
 * back. Visibility, HasAnyOf and the snapshot take no default and have fixed answers.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include <gtest/gtest.h>

namespace halvern::policyclient {
namespace {

TEST(NoPolicyClientTest, AnswersWithDefaults) {
  Client& c = Get();
  const pkey::Key k("ExitNode.AllowOverride");
  // Trying both values rules out a client that returns a constant.
  for (bool def : {true, false}) EXPECT_EQ(*c.GetBoolean(k, def), def);
  EXPECT_EQ(*c.GetDuration(k, 3 * kSecond), 3 * kSecond);
  EXPECT_EQ(*c.GetString(k, "d"), "d");
  EXPECT_EQ(*c.GetStringArray(k, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*c.GetPreferenceOption(k, ptype::kAlwaysByPolicy), ptype::kAlwaysByPolicy);
  EXPECT_EQ(*c.GetUint64(k, 9), 9u);
  EXPECT_EQ(*c.GetVisibility(k), ptype::kVisibleByPolicy);
  EXPECT_FALSE(*c.HasAnyOf({k, pkey::Key("EncryptState")}));
  EXPECT_EQ(*c.GetPolicySnapshot(""), nullptr);

  bool called = false;
  Result<std::function<void()>> unregister =
      c.RegisterChangeCallback("u", [&called](const PolicyChange&) { called = true; });
  ASSERT_TRUE(unregister.ok());
  // The undo function captures nothing, so calling it repeatedly is harmless.
  for (int i = 0; i < 3; ++i) (*unregister)();
  c.SetDebugLoggingEnabled(true);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace halvern::policyclient
