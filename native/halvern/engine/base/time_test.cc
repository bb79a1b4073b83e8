#include "base/time.h"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(TimeRFC3339Test, FormatAndParseRoundTrip) {
  const struct {
    const char* text;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", -Time::kUnixToInternal, 0, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-11-14T22:13:20.000000005Z", 1700000000, 5, 0},
      {"2024-02-29T12:00:00.5+02:00", 1709200800, 500000000, 7200},
      {"2024-02-29T12:00:00-05:30", 1709227800, 0, -19800},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
  };
  for (const auto& c : cases) {
    Result<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->ZoneOffset(), c.offset) << c.text;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.text);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // +00:00 is UTC and is written as Z; extra fraction digits are cut.
  EXPECT_EQ(Time::ParseRFC3339("2020-01-01T00:00:00+00:00")->FormatRFC3339Nano(), "2020-01-01T00:00:00Z");
  EXPECT_EQ(Time::ParseRFC3339("2020-01-01T00:00:00.1234567899Z")->Nanosecond(), 123456789);
}

TEST(TimeRFC3339Test, OffsetChangesTextNotInstant) {
  const Time utc = Time::Unix(1700000000, 0);
  const Time east = utc.WithZoneOffset(3600);
  EXPECT_TRUE(utc.Equal(east));
  EXPECT_FALSE(utc == east);
  EXPECT_EQ(east.FormatRFC3339Nano(), "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(east.String(), "2023-11-14 23:13:20 +0100 +0100");
  EXPECT_EQ(utc.String(), "2023-11-14 22:13:20 +0000 UTC");
}

TEST(TimeRFC3339Test, Rejects) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-02-30T00:00:00Z", "parsing time \"2024-02-30T00:00:00Z\": day out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T00:00:60Z", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00+24:00", "parsing time \"2024-01-01T00:00:00+24:00\": time zone offset out of range"},
      {"2024-01-01t00:00:00Z", "parsing time \"2024-01-01t00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {"2024-01-01T00:00:00", "parsing time \"2024-01-01T00:00:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {"2024-01-01T00:00:00,5Z", "parsing time \"2024-01-01T00:00:00,5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {"2024-01-01T00:00:00.Z", "parsing time \"2024-01-01T00:00:00.Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
      {"", "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
  };
  for (const auto& c : cases) {
    Result<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halvern
