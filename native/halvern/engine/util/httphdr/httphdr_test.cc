/*
 * Checks with tables that ParseRange and FormatRange turn a Range header into a list of ranges and
 * back. In the tables a range is a start and a length: length 0 leaves the end open, and a
 * negative length with start 0 asks for that many bytes from the end.
 */
#include "util/httphdr/httphdr.h"

#include <gtest/gtest.h>

namespace halvern::httphdr {
namespace {

TEST(HttphdrTest, ParseRangeTable) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<Range> want;
  };
  // The end in the text is inclusive, so "100-200" has length 200 - 100 + 1 = 101 and "0-0" has
  // length 1. Empty elements are skipped before the first range but refused after one.
  const std::vector<Case> cases = {
      {"bytes=100-", true, {{100, 0}}},
      {"  bytes=100-\t", true, {{100, 0}}},
      {"bytes=100-200", true, {{100, 101}}},
      {"bytes=-100", true, {{0, -100}}},
      {"bytes=0-0", true, {{0, 1}}},
      {"bytes=1-2, 5-", true, {{1, 2}, {5, 0}}},
      {"bytes=, ,1-", true, {{1, 0}}},
      {"bytes=1-, ,2-", false, {}},
      {"bytes=,1-", true, {{1, 0}}},
      {"bytes=1-,", false, {}},
      {"bytes=1-,,2-", false, {}},
      {"bytes=", false, {}},
      {"bytes", false, {}},
      {"items=1-", false, {}},
      {"Bytes=1-", false, {}},
      {"bytes =1-", false, {}},
      {"bytes=5-4", false, {}},
      {"bytes=-", false, {}},
      {"bytes=a-", false, {}},
      {"bytes=+1-", false, {}},
      {"bytes=1-2-3", false, {}},
      {"bytes=99999999999999999999-", false, {}},
      {"bytes=9223372036854775807-", true, {{9223372036854775807, 0}}},
  };
  for (const auto& c : cases) {
    auto [got, ok] = ParseRange(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(HttphdrTest, FormatRangeTable) {
  struct Case {
    std::vector<Range> in;
    std::string want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{4096, 0}}, "bytes=4096-", true},
      {{{100, 101}}, "bytes=100-200", true},
      {{{0, -100}}, "bytes=-100", true},
      {{{1, 2}, {5, 0}}, "bytes=1-2,5-", true},
      {{}, "bytes=", false},
      {{{-1, 0}}, "bytes=-1-", false},
      {{{5, -3}}, "bytes=-3", false},
  };
  for (const auto& c : cases) {
    auto [got, ok] = FormatRange(c.in);
    // The text is compared for refused input too: {5, -3} still yields "bytes=-3", with ok false.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ok, c.ok) << got;
  }
}

TEST(HttphdrTest, FormatThenParseRoundTrips) {
  const std::vector<Range> rs = {{0, 10}, {20, 0}, {0, -5}};
  auto [s, ok] = FormatRange(rs);
  ASSERT_TRUE(ok);
  auto [back, pok] = ParseRange(s);
  ASSERT_TRUE(pok);
  EXPECT_EQ(back, rs);
}

}  // namespace
}  // namespace halvern::httphdr
