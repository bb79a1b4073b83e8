/*
 * Checks the first and last named labels, then the numbered fallback at 13, just past the table,
 * and at 255, the largest uint8_t value.
 */
#include "net/sockstats/sockstats.h"

#include <gtest/gtest.h>

namespace halvern::sockstats {
namespace {

TEST(SockstatsTest, LabelNames) {
  EXPECT_EQ(LabelString(Label::ControlClientAuto), "ControlClientAuto");
  EXPECT_EQ(LabelString(Label::DNSForwarderTCP), "DNSForwarderTCP");
  EXPECT_EQ(LabelString(static_cast<Label>(13)), "Label(13)");
  EXPECT_EQ(LabelString(static_cast<Label>(255)), "Label(255)");
}

}  // namespace
}  // namespace halvern::sockstats
