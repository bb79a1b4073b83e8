#include "util/tasks/scrub.h"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

namespace halvern::tasks {
namespace {

std::string Scrubbed(std::string s) {
  Scrub(s);
  return s;
}

TEST(ScrubTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"no numbers", "no numbers"},
      {"0x0", "0x0"},
      {"f(0x0, 0x0)", "f(0x0, 0x0)"},
      {"0x00", "v1%0"},                                       // zero, but not the "0x0" token
      {"at 0xc000123c", "at v1%4______"},                     // eight characters, low bits 100
      {"0x1f 0x2 0x1f", "v1%7 v2% v1%7"},                     // the same token twice, same text
      {"0x7 0x07", "v1% v2%7"},                               // equal value, another token; cut to three
      {"0x", "?_"},                                           // no digits
      {"0x10000000000000000", "?__________________"},         // 17 digits: beyond 64 bits
      {"0x00000000000000001", "v1%1_______________"},         // 17 digits that fit
      {"0xffffffffffffffff", "v1%7______________"},
      {"0xABCz", "v1%4_z"},                                   // capitals are digits, z ends it
      {"a0x5 0x", "av1% ?_"},                                 // cut to the token's length
      {"0xc0x0f", "v1%v2%7"},                                 // a last 0 starts the next token
      {"0x0x5", "v1%x5"},                                     // so "0x0" before "x" cannot stay
  };
  for (const Case& c : cases) EXPECT_EQ(Scrubbed(c.in), c.want) << c.in;
}

TEST(ScrubTest, ReplacementsCountDistinctTokensOnly) {
  EXPECT_EQ(Scrubbed("0x11 0x 0x11 0x12345"), "v1%1 ?_ v1%1 v2%5___");
}

TEST(ScrubTest, LargeDumpIsCutAtOneMebibyte) {
  const std::string big(3 << 20, 'x');
  size_t calls = 0;
  const std::string out = ScrubbedDump([&](std::span<char> buf) {
    ++calls;
    const size_t n = std::min(buf.size(), big.size());
    std::copy_n(big.begin(), n, buf.begin());
    return n;
  });
  EXPECT_EQ(out.size(), size_t(1) << 20);
  EXPECT_EQ(calls, 11u);  // 1 KiB doubled up to 1 MiB
}

TEST(ScrubTest, SmallDumpKeepsItsLength) {
  const std::string dump = "goroutine 0xdead\n";
  const std::string out = ScrubbedDump([&](std::span<char> buf) {
    std::copy(dump.begin(), dump.end(), buf.begin());
    return dump.size();
  });
  EXPECT_EQ(out, "goroutine v1%5__\n");
}

TEST(ScrubTest, GoroutineDumpOfThisThreadHasNoAddressLeft) {
  const std::string out = ScrubbedGoroutineDump(false);
  ASSERT_FALSE(out.empty());
  for (size_t i = out.find("0x"); i != std::string::npos; i = out.find("0x", i + 1)) {
    EXPECT_EQ(out.compare(i, 3, "0x0"), 0) << out;
  }
  EXPECT_NE(out.find("v1%"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvern::tasks
