#include "types/logger/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "qvtime/fake_clock.h"

namespace halvern::logger {
namespace {

struct Lines {
  std::vector<std::string> got;
  Logf logf = FromLines([this](std::string_view l) { got.emplace_back(l); });
  std::vector<std::string> Take() { return std::exchange(got, {}); }
};

TEST(LogfTest, PrefixGoesInFrontOfTheFormat) {
  Lines out;
  Logf l = WithPrefix(out.logf, "magicsock: ");
  l("peer %d up", 3);
  WithPrefix(out.logf, "%s: ")("%d bytes", "dns", 12);  // a verb in the prefix takes an argument
  WithPrefix(WithPrefix(out.logf, "a: "), "b: ")("x");
  Discard("dropped %d", 1);
  Logf()("null logs nothing");
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"magicsock: peer 3 up", "dns: 12 bytes", "a: b: x"}));
}

TEST(LogfTest, StructuredJSONRecord) {
  Lines out;
  out.logf.JSON(1, "controltime", 1700000000);
  out.logf.JSON(12, "Hostinfo", std::map<std::string, std::optional<std::string>>{{"OS", "macOS"}, {"X", {}}});
  ASSERT_EQ(out.got.size(), 2u);
  const std::string marker("[v\0JSON]", 8);
  EXPECT_EQ(out.got[0], marker + R"(1{"controltime":1700000000})");
  EXPECT_EQ(out.got[1], marker + R"(2{"Hostinfo":{"OS":"macOS","X":null}})");
}

TEST(LogfTest, UnencodableRecordLogsUnexpected) {
  Lines out;
  std::function<void()> fn;
  out.logf.JSON(1, "UserBugReportOS", fn);
  ASSERT_EQ(out.got.size(), 1u);
  const std::string prefix = "[unexpected]: failed to encode structured JSON log record of type \"UserBugReportOS\" / ";
  EXPECT_EQ(out.got[0].rfind(prefix, 0), 0u) << out.got[0];
  EXPECT_NE(out.got[0].find(": json: unsupported type: "), std::string::npos) << out.got[0];
}

TEST(LogfTest, LazyArguments) {
  struct Bad {};
  Lines out;
  out.logf("j=%v bad=%v", AsJSON(std::vector<std::string>{"<a&b>", "\xff", "t\tab"}), AsJSON(Bad{}));
  out.logf("w=[%v]", ArgWriter{[](std::string& w) { w += "written"; }});
  out.logf("f=%v %v %v %v", AsJSON(1.5), AsJSON(1e21), AsJSON(0.0000001), AsJSON(std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(out.Take(), (std::vector<std::string>{
                            R"(j=["\u003ca\u0026b\u003e","\ufffd","t\tab"] bad=%!JSON-ERROR:json: unsupported type: )" +
                                TypeName<Bad>(),
                            "w=[written]",
                            R"(f=1.5 1e+21 1e-7 "AQIDBA==")",
                        }));
}

// A rate-limited Logf on a fake clock with the TUN wrapper's settings.
struct Limited {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Lines out;
  Logf logf = RateLimitedFnWithClock(out.logf, kMinute, 2, 10, [c = clock] { return c->Now(); });
};

TEST(RateLimitTest, BurstThenNotice) {
  Limited l;
  l.logf("tick %d", 1);
  l.logf("tick %d", 2);
  l.logf("tick %d", 3);
  EXPECT_EQ(l.out.Take(), (std::vector<std::string>{"tick 1", "tick 2", "[RATELIMIT] format(\"tick %d\")"}));
}

TEST(RateLimitTest, DroppedCountReportedOnceTwoTokensAreBack) {
  Limited l;
  l.logf("x %d", 0);
  l.logf("x %d", 1);  // empties the bucket
  for (int i = 0; i < 5; i++) l.logf("x %d", 10 + i);
  l.clock->Advance(kMinute);  // one token back: still dropped and counted
  l.logf("x %d", 20);
  l.clock->Advance(kMinute);
  l.logf("x %d", 30);
  EXPECT_EQ(l.out.Take(), (std::vector<std::string>{
                              "x 0", "x 1", "[RATELIMIT] format(\"x %d\")",
                              "[RATELIMIT] format(\"x %d\") (6 dropped)", "x 30"}));
}

TEST(RateLimitTest, NoDroppedLineWhenNothingWasDropped) {
  Limited l;
  l.logf("y");
  l.logf("y");
  l.clock->Advance(2 * kMinute);
  l.logf("y");
  EXPECT_EQ(l.out.Take(), (std::vector<std::string>{"y", "y", "[RATELIMIT] format(\"y\")", "y"}));
}

TEST(RateLimitTest, TokensCountFromFirstSight) {
  Limited l;
  l.logf("z");
  l.clock->Advance(kMinute + 30 * kSecond);
  l.logf("z");  // one refill tick passed: bucket full again (max 2), one taken
  l.logf("z");  // empties it
  l.clock->Advance(30 * kSecond);  // two minutes since first sight: one token back
  l.logf("z");                     // dropped
  l.clock->Advance(kMinute);       // two back
  l.logf("z");
  EXPECT_EQ(l.out.Take(), (std::vector<std::string>{"z", "z", "z", "[RATELIMIT] format(\"z\")",
                                                    "[RATELIMIT] format(\"z\") (1 dropped)", "z"}));
}

TEST(RateLimitTest, LeastRecentFormatIsForgotten) {
  Limited l;
  l.logf("f0");
  l.logf("f0");  // f0 limited
  for (int i = 1; i <= 10; i++) l.logf("f" + std::to_string(i));  // eleven formats in all
  l.out.Take();
  l.logf("f0");  // evicted, so it starts with a full bucket
  EXPECT_EQ(l.out.Take(), (std::vector<std::string>{"f0"}));
}

TEST(RateLimitTest, RateFreeFormatsAreNeverLimited) {
  Limited l;
  for (int i = 0; i < 5; i++) l.logf("control: SetPrefs: %v", i);
  EXPECT_EQ(l.out.Take().size(), 5u);
}

TEST(RateLimitTest, AllSwitchMakesAPassThrough) {
  envknob::Setenv("QV_DEBUG_LOG_RATE", "ALL");  // not the switch
  Limited limited;
  for (int i = 0; i < 5; i++) limited.logf("a");
  EXPECT_EQ(limited.out.Take().size(), 3u);

  envknob::Setenv("QV_DEBUG_LOG_RATE", "all");
  Limited open;
  for (int i = 0; i < 5; i++) open.logf("a");
  EXPECT_EQ(open.out.Take(), std::vector<std::string>(5, "a"));
}

TEST(TokenBucketTest, AdvanceTo) {
  const Time t0 = Time::Unix(1000, 0);
  tokenBucket b(2, kSecond, t0);
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Get());
  EXPECT_FALSE(b.Get());
  b.AdvanceTo(t0.Add(2500 * kMillisecond));
  EXPECT_EQ(b.remaining, 2);
  EXPECT_EQ(b.t, t0.Add(2 * kSecond));  // whole ticks only
  b.AdvanceTo(t0);                      // earlier: tokens taken back
  EXPECT_EQ(b.remaining, 0);
}

}  // namespace
}  // namespace halvern::logger
