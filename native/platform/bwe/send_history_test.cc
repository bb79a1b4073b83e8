#include "platform/bwe/send_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/rtp/rtcp_twcc.h"

namespace halvern::bwe {
namespace {

// The 24-bit reference time runs from its largest positive value into its
// negative half between two reports; arrivals must stay continuous, and a
// packet is reported only once.
TEST(SendHistory, ArrivalsStayContinuousOverTheReferenceTimeWrap) {
  SendHistory h;
  h.OnSent(65535, 1'000, 10);
  h.OnSent(0, 1'200, 20);
  const rtp::TransportFeedback first{1, 2, 65535, 0x7FFFFF, 0, {{65535, true, 3}}};
  const rtp::TransportFeedback second{1, 2, 0, -0x800000, 1, {{0, true, 4}}};
  const std::vector<PacketResult> a = h.Resolve(first);
  const std::vector<PacketResult> b = h.Resolve(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(a[0].arrival_us && b[0].arrival_us);
  EXPECT_EQ(*b[0].arrival_us - *a[0].arrival_us, rtp::kReferenceUnitUs + (4 - 3) * rtp::kDeltaUnitUs);
  EXPECT_EQ(a[0].bytes, 1'000u);
  EXPECT_EQ(b[0].send_us, 20);
  EXPECT_TRUE(h.Resolve(second).empty());
}

}  // namespace
}  // namespace halvern::bwe
