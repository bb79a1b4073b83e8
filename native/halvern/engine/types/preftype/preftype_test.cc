#include <gtest/gtest.h>

#include "types/preftype/preftype.h"

namespace halvern::preftype {
namespace {

TEST(NetfilterModeTest, TextAndParse) {
  EXPECT_EQ(NetfilterOff.String(), "off");
  EXPECT_EQ(NetfilterNoDivert.String(), "nodivert");
  EXPECT_EQ(NetfilterOn.String(), "on");
  EXPECT_EQ(NetfilterMode(3).String(), "???");
  EXPECT_EQ(NetfilterMode(-1).String(), "???");

  for (NetfilterMode m : {NetfilterOff, NetfilterNoDivert, NetfilterOn}) {
    Result<NetfilterMode> back = ParseNetfilterMode(m.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m);
  }
  for (const char* bad : {"On", "", "???", " off"}) {
    Result<NetfilterMode> r = ParseNetfilterMode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "unknown netfilter mode " + Quote(bad));
  }
  EXPECT_EQ(*wire::Marshal(NetfilterOn), "2");
}

}  // namespace
}  // namespace halvern::preftype
