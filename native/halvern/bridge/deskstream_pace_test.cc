#include "halvern/bridge/deskstream_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "halvern/bridge/deskstream_video_test_util.h"

namespace halvern::bridge {
namespace {

const Time kPaceStart = Time::Unix(1700000000, 0);

TEST(DeskUDPPacer, BucketsOfBothPaths) {
  struct Case {
    const char* name;
    int64_t rate;
    bool direct;
    int batches_free;  // batches that leave without a wait from a full bucket
    Duration first_wait;
  };
  // Off a confirmed path at 540 kbit/s (also the rate for 0): fill 84,375 B/s, burst 65,536 B.
  // Direct at 8 Mbit/s: fill 6 MB/s, burst 18,560 B.
  const Case cases[] = {
      {"fallback rate", 0, false, 7, 20 * kMillisecond},            // 103 ms owed, 20 ms slept
      {"direct", 8'000'000, true, 2, std::chrono::nanoseconds(1'546'667)},  // 9,280 B at 6 MB/s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deskUDPPacer p;
    for (int i = 0; i < c.batches_free; ++i) EXPECT_EQ(p.step(kPaceStart, kDeskPaceBatchBytes, c.rate, c.direct), Duration::zero());
    const Duration w = p.step(kPaceStart, kDeskPaceBatchBytes, c.rate, c.direct);
    EXPECT_EQ(w, c.first_wait);
  }
}

TEST(DeskUDPPacer, SleepsAtMost20msAndPaysBackLater) {
  deskUDPPacer p;
  p.credit = 0;
  p.last = kPaceStart;
  // 9,280 B at 84,375 B/s needs 110 ms: 20 ms now, the rest is debt.
  EXPECT_EQ(p.step(kPaceStart, kDeskPaceBatchBytes, 0, false), 20 * kMillisecond);
  EXPECT_LT(p.credit, 0);
  EXPECT_EQ(p.last, kPaceStart.Add(20 * kMillisecond));
  EXPECT_EQ(p.step(p.last, kDeskPaceBatchBytes, 0, false), 20 * kMillisecond);
  p.reset();
  EXPECT_TRUE(p.last.IsZero());
}

TEST(DeskTCPPacer, BucketHolds128KiBAtLowRates) {
  deskTCPPacer p;
  EXPECT_EQ(p.step(kPaceStart, 131'072, 0), Duration::zero()) << "a full bucket at first use";
  // 67,500 B/s at the fallback rate: 6,750 B take 100 ms.
  EXPECT_EQ(p.step(kPaceStart, 6'750, 0), 100 * kMillisecond);
  EXPECT_EQ(p.step(kPaceStart.Add(100 * kMillisecond), 67'500, 0), 100 * kMillisecond) << "a wait is capped at 100 ms";
  EXPECT_LT(p.credit, 0);
}

TEST(DeskBatchTime, FollowsTheRate) {
  EXPECT_EQ(deskBatchTime(0), deskBatchTime(540'000));
  EXPECT_NEAR(double(deskBatchTime(742'400).count()), 80e6, 1.0);  // 74,240 bits at 928 kbit/s
}

TEST(SleepUntilDeadline, PastDeadlineReturnsAtOnceAndTheSystemClockWakesOnTime) {
  qvtime::StdClock clock;
  const auto t0 = std::chrono::steady_clock::now();
  sleepUntilDeadline(clock, clock.Now().Add(-kSecond));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  const Time deadline = clock.Now().Add(30 * kMillisecond);
  sleepUntilDeadline(clock, deadline);
  const Time woke = clock.Now();
  std::printf("woke %lld us after the deadline\n", static_cast<long long>(woke.Sub(deadline).count() / 1000));
  EXPECT_FALSE(woke.Before(deadline));

  videotest::SleepClock fake;
  const Time start = fake.Now();
  deskSleep(fake, 7 * kMillisecond);
  EXPECT_EQ(fake.Now(), start.Add(7 * kMillisecond)) << "other clocks sleep on their own timers";
}

}  // namespace
}  // namespace halvern::bridge
