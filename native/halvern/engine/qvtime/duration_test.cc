/*
 * Checks the duration parser against tables of accepted and rejected text, then the text wrapper,
 * the random range and the early end of a sleep. The sleep test uses real time and a second task,
 * so it waits until that task is blocked before cancelling.
 */
#include "qvtime/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::qvtime {
namespace {

TEST(DurationTest, ParseTable) {
  struct Case {
    const char* in;
    int64_t want_ns;
  };
  // The last two rows are the ends of the int64 range; the negative one reaches a nanosecond
  // further than the positive.
  const Case ok[] = {
      {"0", 0},
      {"0s", 0},
      {"1.5s", 1500000000},
      {"1m30s", 90000000000},
      {"90s", 90000000000},
      {"1h0m0s", 3600000000000},
      {"300ms", 300000000},
      {"0.3s", 300000000},
      {"2us", 2000},
      {"2\xC2\xB5s", 2000},
      {"2\xCE\xBCs", 2000},
      {"5ns", 5},
      {"-1m30s", -90000000000},
      {"+3h", 3 * 3600000000000},
      {".5s", 500000000},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want_ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // In "1.s." the leading "1.s" is a valid second and the lone dot after it fails. The last two
  // rows overflow: one by a single nanosecond at the final positive check, the other when hours
  // are scaled to nanoseconds.
  const Bad bad[] = {
      {"90", "time: missing unit in duration \"90\""},
      {"", "time: invalid duration \"\""},
      {"s", "time: invalid duration \"s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  for (const Bad& b : bad) {
    auto r = ParseDuration(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(DurationTest, GoDurationTextRoundTripAndErrorKeepsValue) {
  GoDuration g{90 * kSecond};
  EXPECT_EQ(g.MarshalText(), "1m30s");
  GoDuration h;
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the text was accepted.
  EXPECT_FALSE(h.UnmarshalText("1m30s"));
  EXPECT_EQ(h, g);
  EXPECT_TRUE(h.UnmarshalText("90"));
  EXPECT_EQ(h, g);
  std::string out = "x=";
  g.AppendText(out);
  EXPECT_EQ(out, "x=1m30s");
}

TEST(DurationTest, RandomDurationBetween) {
  EXPECT_EQ(RandomDurationBetween(5 * kSecond, 5 * kSecond), 5 * kSecond);
  for (int i = 0; i < 1000; ++i) {
    // Only three values are possible, so a thousand draws would almost surely show an upper bound
    // that was wrongly included.
    const Duration d = RandomDurationBetween(5 * kSecond, 5 * kSecond + Duration(3));
    EXPECT_GE(d, 5 * kSecond);
    EXPECT_LT(d, 5 * kSecond + Duration(3));
  }
  EXPECT_DEATH(RandomDurationBetween(6 * kSecond, 5 * kSecond), "invalid argument to N");
}

TEST(DurationTest, SleepStopsEarlyOnEndedContext) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(Sleep(ctx, kHour));
  EXPECT_TRUE(Sleep(Background(), Duration(1000)));

  // A sleep already waiting ends when its context does.
  auto [ctx2, cancel2] = WithCancel(Background());
  Task sleeper = Go("sleeper", [ctx2 = ctx2] { EXPECT_FALSE(Sleep(ctx2, kHour)); });
  while (ctx2.Done().BlockedReceivers() == 0) std::this_thread::yield();
  // The loop above has seen a receiver blocked on Done, so this cancel reaches Sleep inside its
  // Select and not at its opening IsDone check.
  cancel2();
  sleeper.Join();
}

}  // namespace
}  // namespace halvern::qvtime
