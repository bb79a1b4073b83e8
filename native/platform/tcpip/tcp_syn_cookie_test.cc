/*
 * Tests SYN cookies by making one and checking it again, first under the same conditions for
 * several option sets, then with one condition changed at a time. Uptime is passed in as a plain
 * value, so expiry is tested without a clock.
 */
#include "platform/tcpip/tcp_syn_cookie.h"

#include <gtest/gtest.h>

namespace halvern::tcpip {
namespace {

const TransportId kId{80, IpAddress::V4(10, 0, 0, 2), 40000, IpAddress::V4(10, 0, 0, 1)};

TEST(SynCookiesTest, CarriesTheSynOptionsItCanExpress) {
  struct Case {
    uint16_t mss;
    int8_t wscale;
    bool sack;
    uint16_t want_mss;  // the largest step not above the offer
  };
  // The offers lie on, above, between and below the MSS steps. Window scale 0 must come back as 0,
  // distinct from -1 for absent.
  const Case cases[] = {
      {1460, 7, true, 1460}, {9000, 14, false, 1460}, {1300, 0, true, 1220}, {0, -1, false, 536}, {200, -1, true, 536},
  };
  SynCookies c;
  for (const auto& k : cases) {
    TcpOptionValues syn;
    syn.mss = k.mss;
    syn.window_scale = k.wscale;
    syn.sack_permitted = k.sack;
    const SeqNum cookie = c.Make(kId, SeqNum(1234), syn, 10 * kSecond);
    const auto got = c.Check(kId, SeqNum(1234), cookie, 10 * kSecond);
    ASSERT_TRUE(got.has_value()) << k.mss;
    EXPECT_EQ(got->mss, k.want_mss);
    EXPECT_EQ(got->window_scale, k.wscale);
    EXPECT_EQ(got->sack_permitted, k.sack);
  }
}

TEST(SynCookiesTest, RefusesOtherTuplesOtherSecretsAndOldSlots) {
  SynCookies c, other;
  TcpOptionValues syn;
  syn.mss = 1460;
  // 100 s lies in slot 1. One slot later, 164 s is slot 2 and still accepted; 228 s is slot 3, two
  // away, and refused.
  const Duration t0 = 100 * kSecond;
  const SeqNum cookie = c.Make(kId, SeqNum(7), syn, t0);
  TransportId moved = kId;
  moved.remote_port = 40001;
  EXPECT_FALSE(c.Check(moved, SeqNum(7), cookie, t0));
  EXPECT_FALSE(c.Check(kId, SeqNum(8), cookie, t0));
  EXPECT_FALSE(other.Check(kId, SeqNum(7), cookie, t0));
  EXPECT_TRUE(c.Check(kId, SeqNum(7), cookie, t0 + SynCookies::kSlot));
  EXPECT_FALSE(c.Check(kId, SeqNum(7), cookie, t0 + 2 * SynCookies::kSlot));
}

}  // namespace
}  // namespace halvern::tcpip
