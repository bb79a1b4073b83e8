/*
 * Checks GetOk against ordered and hashed maps, with keys that need no lowering, ASCII lowering or
 * Unicode lowering, and a missing key.
 */
#include "util/nocasemaps/nocasemaps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace halvern::nocasemaps {
namespace {

TEST(NoCaseMapsTest, GetOk) {
  // The last key is U+FFFD in UTF-8 followed by x, which is what "\xffX" becomes.
  const std::map<std::string, int> protos{{"tcp", 6}, {"άλφα", 1}, {"\xef\xbf\xbd" "x", 2}};
  EXPECT_EQ(GetOk(protos, "TCP"), std::make_pair(6, true));
  EXPECT_EQ(GetOk(protos, "Tcp"), std::make_pair(6, true));
  EXPECT_EQ(GetOk(protos, "tcp"), std::make_pair(6, true));
  EXPECT_EQ(GetOk(protos, "udp"), std::make_pair(0, false));
  EXPECT_EQ(GetOk(protos, "ΆΛΦΑ"), std::make_pair(1, true));
  EXPECT_EQ(GetOk(protos, "\xffX"), std::make_pair(2, true));  // invalid byte reads as U+FFFD

  const std::unordered_map<std::string, int> u{{"i", 7}};
  EXPECT_EQ(GetOk(u, "\xc4\xb0"), std::make_pair(7, true));  // U+0130 lowers to i
}

}  // namespace
}  // namespace halvern::nocasemaps
