/*
 * Checks the label rules by a table and the default name step by step. The second test relies on
 * no engine name having been cached earlier in the process.
 */
#include "app/util/hostnames.h"

#include "gtest/gtest.h"

namespace velmora::util {
namespace {

TEST(SanitizeHostname, Table) {
  // 10 + 52 letters put the hyphen in place 63, and seven more letters make 70. In the table, the
  // two adjacent non-ASCII letters of the "gr-e" row are four bytes but one run, so one hyphen.
  const std::string seventy = "abcdefghij" + std::string(52, 'x') + "-" + std::string(7, 'y');
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Studio-Mac.local", "studio-mac-local"},
      {"  Living Room  PC ", "living-room-pc"},
      {"--a__b--", "a-b"},
      {"Grüße", "gr-e"},
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(70, 'a'), std::string(63, 'a')},
      // The 63rd character is a hyphen: it stays.
      {seventy, seventy.substr(0, 63)},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeHostname(c.in), c.want) << c.in;
  EXPECT_EQ(sanitizeHostname(seventy)->back(), '-');
}

TEST(DefaultDeviceName, EngineNameThenFallback) {
  // Nothing usable cached: the machine's name, sanitized, or "velmora".
  const std::string before = defaultDeviceName();
  EXPECT_FALSE(before.empty());
  EXPECT_TRUE(sanitizeHostname(before).has_value());
  // The cache outlives each step: the empty name changes nothing, while "!!!" is stored and hides
  // the machine's name.
  cacheEngineDeviceName("");
  EXPECT_EQ(defaultDeviceName(), before);
  cacheEngineDeviceName("!!!");
  EXPECT_EQ(defaultDeviceName(), "velmora");
  cacheEngineDeviceName("Office Box");
  EXPECT_EQ(defaultDeviceName(), "office-box");
}

}  // namespace
}  // namespace velmora::util
