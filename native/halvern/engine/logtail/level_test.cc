/*
 * Checks the marker parser twice: against a table of hand-written lines, and against lines
 * produced by the logger types, so that writer and reader agree on the format.
 */
#include "logtail/level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/logger/logger.h"

namespace halvern::logtail {
namespace {

TEST(LevelTest, MarkersTable) {
  const std::string json("[v\0JSON]", 8);
  struct Case {
    std::string in;
    int level;
    std::string out;
  };
  // The near misses matter as much as the matches: an unknown level, a marker without its trailing
  // space and a JSON marker without a digit must all come back unchanged at level 0.
  for (const Case& c : std::vector<Case>{
           {"plain line", 0, "plain line"},
           {"", 0, ""},
           {"{\"a\":\"[v1] \"}", 0, "{\"a\":\"[v1] \"}"},
           {"magicsock: [v1] ping [v1] again", 1, "magicsock: ping again"},
           {"[v2] deep", 2, "deep"},
           {"[v3] unknown", 0, "[v3] unknown"},
           {"[v1]tight", 0, "[v1]tight"},
           {"prefix: " + json + "7{\"x\":1}", 7, "{\"x\":1}"},
           {json + "x{}", 0, json + "x{}"},
       }) {
    auto [level, out] = parseAndRemoveLogLevel(c.in);
    EXPECT_EQ(level, c.level) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(LevelTest, StructuredRecordsRoundTrip) {
  std::vector<std::string> lines;
  logger::Logf logf = logger::WithPrefix(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }),
                                         "control: ");
  logf.JSON(1, "controltime", 42);
  // Level 13 must read back as 3 with the record intact. Were both digits in the line, the parser
  // would return level 1 and text starting with "3{".
  logf.JSON(13, "UserBugReportOS", std::string("a \"quoted\" os"));
  logf("[v1] verbose %d", 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parseAndRemoveLogLevel(lines[0]), std::make_pair(1, std::string(R"({"controltime":42})")));
  EXPECT_EQ(parseAndRemoveLogLevel(lines[1]),
            std::make_pair(3, std::string(R"({"UserBugReportOS":"a \"quoted\" os"})")));
  EXPECT_EQ(parseAndRemoveLogLevel(lines[2]), std::make_pair(1, std::string("control: verbose 1")));
}

}  // namespace
}  // namespace halvern::logtail
