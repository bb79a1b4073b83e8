#include "app/bridge/halvern/launch_options.h"

#include <gtest/gtest.h>

namespace velmora::bridge {
namespace {

TEST(LaunchOptionsTest, ParsesTheEngineOptions) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<LaunchOptions> want;  // none: an error
  } cases[] = {
      {{}, LaunchOptions{BuiltInControlURL(), "", ""}},
      {{"--control-url", "http://127.0.0.1:9000", "--extra-ca=/ca.pem", "--oauth-config", "/o.json"},
       LaunchOptions{"http://127.0.0.1:9000", "/ca.pem", "/o.json"}},
      {{"--control-url=https://c"}, LaunchOptions{"https://c", "", ""}},
      {{"--control-url"}, std::nullopt},
      {{"--control-url="}, std::nullopt},
      {{"--extra-ca", "/a", "--extra-ca", "/b"}, std::nullopt},
      {{"--verbose"}, std::nullopt},
  };
  for (const Case& c : cases) {
    halvern::Result<LaunchOptions> got = ParseLaunchOptions(c.args);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

TEST(LaunchOptionsTest, OpenWindowIsADevelopmentOption) {
  halvern::Result<LaunchOptions> got = ParseLaunchOptions({"--open-window", "desk:nodeb"});
#ifdef HALVERN_DEVELOPMENT
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->openWindow, "desk:nodeb");
#else
  EXPECT_FALSE(got.ok());
#endif
}

}  // namespace
}  // namespace velmora::bridge
