/*
 * Checks the parser against accepted and refused texts, then the formatter, both alone and fed
 * back through the parser. The table compares Unix seconds, so it exercises the calendar
 * arithmetic as well as the text matching.
 */
#include "net/httpapi/httpdate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sprintf.h"

namespace halvern::httpapi {
namespace {

// 1994-11-06 08:49:37 UTC, the example of RFC 9110.
constexpr int64_t kExample = 784111777;

TEST(HTTPDateTest, ThreeFormsAndTheirNearMisses) {
  struct Case {
    std::string text;
    int64_t unix;  // -1: refused
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 06 08:49:37 1994", kExample},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // two-digit years below 69 are 20xx
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      // Refused: wrong zone, day names of the other form, bad fields, trailing bytes.
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sun, 30 Feb 1994 08:49:37 GMT", -1},
      {"Sun, 29 Feb 2100 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun Nov  6 08:49:37 1994\n", -1},
      {"Sun Nov   6 08:49:37 1994", -1},
      {"120", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseHTTPDate(c.text);
    // Since -1 marks a refusal, the real instant one second before 1970 is tested by the round
    // trip below instead.
    if (c.unix == -1) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), Sprintf("parsing time %q: not an HTTP date", c.text));
    } else {
      // ASSERT stops here on a failure, because the next line reads the value out of t.
      ASSERT_TRUE(t.ok()) << c.text;
      EXPECT_EQ(t->Unix(), c.unix) << c.text;
    }
  }
}

TEST(HTTPDateTest, FormatIsTheFixedFormAndReadsBack) {
  // The sub-second part has no place in the text and is dropped.
  EXPECT_EQ(FormatHTTPDate(Time::Unix(kExample, 500)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::Unix(0, 0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Before the epoch, on the leap day of a century year (2000-02-29), at the last second of 2099,
  // and the example above.
  for (int64_t s : {int64_t{-1}, int64_t{951782400}, int64_t{4102444799}, kExample}) {
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(Time::Unix(s, 0)))->Unix(), s) << s;
  }
}

}  // namespace
}  // namespace halvern::httpapi
