/*
 * Checks the compact timestamp: its order and lower bound, the zero value, the link to wall time,
 * and JSON in both directions. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around UnmarshalJSON asserts success.
 */
#include "qvtime/mono/mono.h"

#include <gtest/gtest.h>

namespace halvern::mono {
namespace {

TEST(Mono, NowIsSetAndNeverDecreases) {
  Time prev = Time::Now();
  for (int i = 0; i < 1000; i++) {
    const Time t = Time::Now();
    ASSERT_FALSE(t.IsZero());
    ASSERT_GE(t.ns(), int64_t{1} << 55);
    // Equal neighbours are allowed, since two reads may land on the same clock tick.
    ASSERT_FALSE(t.Before(prev));
    prev = t;
  }
}

TEST(Mono, ZeroTime) {
  EXPECT_TRUE(Time().WallTime().IsZero());
  auto j = Time().MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "\"0001-01-01T00:00:00Z\"");
  // Starting from a set time shows that the zero date-time really overwrites the value.
  Time back = Time::Now();
  ASSERT_FALSE(back.UnmarshalJSON(*j));
  EXPECT_TRUE(back.IsZero());
}

TEST(Mono, WallTimeIsAnchored) {
  const Time a(int64_t{1} << 55);
  const Time b = a.Add(1500 * kMillisecond);
  EXPECT_FALSE(a.WallTime().HasMonotonic());
  EXPECT_EQ(b.WallTime().Sub(a.WallTime()), 1500 * kMillisecond);
  // The printed count is 2^55 itself, the lowest value Now can return.
  EXPECT_NE(a.String().find("mono.Time(ns=36028797018963968, estimated wall="), std::string::npos) << a.String();
}

// Both directions use the fixed anchor, so values come back exactly, even
// those far from now and with odd nanoseconds.
TEST(Mono, JSONRoundTripsExactly) {
  const Time now = Time::Now();
  for (Time t : {now, now.Add(Duration(1)), now.Add(-Duration(123456789)), now.Add(40 * 24 * kHour + Duration(7)),
                 Time(int64_t{1} << 55)}) {
    auto j = t.MarshalJSON();
    ASSERT_TRUE(j.ok()) << j.error().Message();
    Time back;
    ASSERT_FALSE(back.UnmarshalJSON(*j)) << *j;
    EXPECT_EQ(back, t) << *j;
  }
}

TEST(Mono, UnmarshalErrorsLeaveTheValue) {
  const Time t = Time::Now();
  // In turn: a string that is no date, a bare number, a space where RFC 3339 has a T, a lone
  // quote, and empty input.
  for (const char* bad : {"\"yesterday\"", "12", "\"2024-01-02 03:04:05Z\"", "\"", ""}) {
    Time v = t;
    EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(v, t) << bad;
  }
  Time v = t;
  EXPECT_FALSE(v.UnmarshalJSON("null"));
  EXPECT_EQ(v, t);
}

}  // namespace
}  // namespace halvern::mono
