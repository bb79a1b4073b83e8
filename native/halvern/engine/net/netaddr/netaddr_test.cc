/*
 * Checks the conversions through their printed form, so one string comparison covers both address
 * and prefix length. The network cases come from a table in which nullopt stands for a refusal.
 */
#include "net/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace halvern::netaddr {
namespace {

TEST(NetaddrTest, Conversions) {
  EXPECT_EQ(IPv4(10, 0, 0, 1).String(), "10.0.0.1");
  EXPECT_EQ(Unmap(netip::MustParseAddrPort("[::ffff:10.0.0.1]:53")).String(), "10.0.0.1:53");
  EXPECT_EQ(Unmap(netip::MustParseAddrPort("[::1]:53")).String(), "[::1]:53");
}

TEST(NetaddrTest, FromStdIPNet) {
  using B = std::vector<uint8_t>;
  const B v4 = {10, 1, 2, 3};
  B mapped(16, 0);
  // Two 0xff bytes after ten zeros mark an IPv4-mapped address, so this one unmaps to 10.0.0.0.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  B v6(16, 0);
  v6[0] = 0xfd;
  // Fifteen full bytes give 15 * 8 = 120 ones, more than the 32 bits of an IPv4 address.
  B mask16_120(16, 0xff);
  mask16_120[15] = 0;
  struct Case {
    B ip, mask;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {v4, {255, 255, 255, 0}, "10.1.2.3/24"},
      {v4, {0, 0, 0, 0}, "10.1.2.3/0"},
      {v4, {255, 0, 255, 0}, std::nullopt},  // not contiguous
      {{10, 1, 2}, {255, 0, 0, 0}, std::nullopt},
      {v4, {255, 255, 255}, std::nullopt},
      {mapped, {255, 255, 0, 0}, "10.0.0.0/16"},
      {v6, mask16_120, "fd00::/120"},
      // Longer than the unmapped address: invalid, but still a success.
      {mapped, mask16_120, "invalid Prefix"},
  };
  for (const Case& c : cases) {
    auto got = FromStdIPNet(c.ip, c.mask);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->String(), *c.want);
    }
  }
}

}  // namespace
}  // namespace halvern::netaddr
