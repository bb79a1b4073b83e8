/*
 * Checks that timestamps, held as microseconds since 1970 with a flag for UTC or local time, are
 * written as ISO text and read back without loss. Tables pair exact values with texts in both
 * directions, one list holds texts the parser must refuse, and the last test feeds written forms
 * back to the parser. Tests whose results depend on local time set TZ through a scoped guard, so
 * the machine's own zone does not matter.
 */
#include "app/util/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace velmora::util {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The value is copied because setenv may overwrite or free the string that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that did
    // not exist is removed, not set to an empty string.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Central European time with its clock changes, written out so that the test
// does not depend on the zone database.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Whole milliseconds are written with three fraction digits, other values with six: 250000
// microseconds give .250, but 1 gives .000001. The -1 row needs rounding towards the past, since
// cutting towards zero would land in 1970. The two autumn rows are 3600 seconds apart yet share
// one text: 00:30 UTC at +2 and 01:30 UTC at +1.
TEST(TimestampTest, ToIsoForms) {
  ScopedZone zone(kBerlin);
  struct Row {
    Timestamp t;
    const char* iso;
  } rows[] = {
      {{1714555800250000, true}, "2024-05-01T09:30:00.250Z"},
      {{1714555800000001, true}, "2024-05-01T09:30:00.000001Z"},
      {{1714555800123456, true}, "2024-05-01T09:30:00.123456Z"},
      {{0, true}, "1970-01-01T00:00:00.000Z"},
      {{-1, true}, "1969-12-31T23:59:59.999999Z"},
      // Year 1 and year 9999, the ends of four-digit years.
      {{-62135596800000000, true}, "0001-01-01T00:00:00.000Z"},
      {{253402300799999000, true}, "9999-12-31T23:59:59.999Z"},
      {{253402300800000000, true}, "+010000-01-01T00:00:00.000Z"},
      // Local time: summer time (+2) in May, standard time (+1) in January.
      {{1714555800250000, false}, "2024-05-01T11:30:00.250"},
      {{1704067200000000, false}, "2024-01-01T01:00:00.000"},
      // Across the spring change (2024-03-31 02:00 CET becomes 03:00 CEST).
      {{1711846799000000, false}, "2024-03-31T01:59:59.000"},
      {{1711846800000000, false}, "2024-03-31T03:00:00.000"},
      // Across the autumn change: 02:30 happens twice.
      {{1729989000000000, false}, "2024-10-27T02:30:00.000"},
      {{1729992600000000, false}, "2024-10-27T02:30:00.000"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.t.ToIso(), row.iso) << row.t.micros;
  }
}

TEST(TimestampTest, LocalYearOneRoundTrips) {
  // With a zero offset, local midnight stays the first instant of year 1; the false flag still
  // sends the text, which has no Z, through local-time parsing.
  ScopedZone zone("UTC0");
  const Timestamp year_one{-62135596800000000, false};
  EXPECT_EQ(year_one.ToIso(), "0001-01-01T00:00:00.000");
  const auto back = ParseIsoLenient(year_one.ToIso());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, year_one);
}

TEST(TimestampTest, ParseLenientForms) {
  ScopedZone zone(kBerlin);
  // The date-only row counts back from here to local midnight: 9 h 30 min gives 00:00 UTC, and 2 h
  // more gives 22:00 UTC on 30 April, which is 00:00 at +2. Digits past the sixth are cut, so
  // .123456789 gives 123456, where rounding would give 123457.
  constexpr int64_t k0930Z = 1714555800000000;  // 2024-05-01T09:30:00Z
  struct Row {
    const char* text;
    Timestamp want;
  } rows[] = {
      {"2024-05-01T09:30:00.250Z", {k0930Z + 250000, true}},
      {"2024-05-01T09:30:00.000001Z", {k0930Z + 1, true}},
      {"2024-05-01 09:30:00z", {k0930Z, true}},
      {"20240501T093000Z", {k0930Z, true}},
      {"2024-05-01T09:30Z", {k0930Z, true}},
      {"2024-05-01T09Z", {k0930Z - 30 * 60000000LL, true}},
      {"2024-05-01T09:30:00,5Z", {k0930Z + 500000, true}},
      {"2024-05-01T09:30:00.123456789Z", {k0930Z + 123456, true}},
      {"2024-05-01T11:30:00+02:00", {k0930Z, true}},
      {"2024-05-01T11:30:00+0200", {k0930Z, true}},
      {"2024-05-01T11:30:00 +02", {k0930Z, true}},
      {"2024-05-01T04:00:00-05:30", {k0930Z, true}},
      {"+002024-05-01T09:30:00Z", {k0930Z, true}},
      {"+0020240501T0930Z", {k0930Z, true}},
      // Without a zone: local time, here summer time.
      {"2024-05-01T11:30:00.250", {k0930Z + 250000, false}},
      {"2024-05-01", {k0930Z - 9 * 3600000000LL - 30 * 60000000LL - 2 * 3600000000LL, false}},
      {"2024-02-29T00:00:00Z", {1709164800000000, true}},
  };
  for (const Row& row : rows) {
    const auto got = ParseIsoLenient(row.text);
    ASSERT_TRUE(got.ok()) << row.text << ": " << got.error().Message();
    EXPECT_EQ(*got, row.want) << row.text << " gave " << got->ToIso();
  }
}

TEST(TimestampTest, ParseRejects) {
  // Several entries sit just past an accepted form: nine fraction digits parse but ten do not, and
  // +02 parses but +2 does not.
  for (const char* text : {"", "2024", "2024-05", "2024-5-01", "2024-05-1", "2024-0501", "2024-13-01",
                           "2024-00-10", "2023-02-29", "2024-04-31", "2024-05-01T", "2024-05-01T9:30",
                           "2024-05-01T24:00:00", "2024-05-01T09:60", "2024-05-01T09:30:61",
                           "2024-05-01T09:30:00.", "2024-05-01T09:30:00.1234567890Z", "2024-05-01T09:30:00+2",
                           "2024-05-01T09:30:00+24:00", "2024-05-01T09:30:00 ", "2024-05-01T09:30:00Zx", "020240-05-01",
                           " 2024-05-01", "2024-05-01x", "x2024-05-01"}) {
    EXPECT_FALSE(ParseIsoLenient(text).ok()) << text;
  }
}

TEST(TimestampTest, WrittenFormsReadBack) {
  ScopedZone zone(kBerlin);
  // The repeated 02:30 of autumn is absent because its local text cannot tell which instant was
  // meant. The largest value is still year 9999 in UTC but already year 10000 in local time.
  for (int64_t micros : {int64_t{0}, int64_t{1714555800250000}, int64_t{1714555800000001}, int64_t{-1},
                         int64_t{1711846800000000}, int64_t{253402300799999999}}) {
    for (bool utc : {false, true}) {
      const Timestamp t{micros, utc};
      const auto back = ParseIsoLenient(t.ToIso());
      ASSERT_TRUE(back.ok()) << t.ToIso();
      EXPECT_EQ(*back, t) << t.ToIso();
    }
  }
}

}  // namespace
}  // namespace velmora::util
