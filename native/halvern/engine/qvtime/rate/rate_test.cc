#include "qvtime/rate/rate.h"

#include <gtest/gtest.h>

#include "qvtime/fake_clock.h"

namespace halvern::rate {
namespace {

int Grants(Limiter& l, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.Allow() ? 1 : 0;
  return n;
}

TEST(LimiterTest, FullBucketThenRefillAtTheLimit) {
  auto clock = qvtime::FakeClock::New();
  Limiter l(0.2, 10, clock);  // one token per 5 s
  EXPECT_EQ(Grants(l, 20), 10);

  clock->Advance(4999 * kMillisecond);
  EXPECT_FALSE(l.Allow());
  clock->Advance(kMillisecond);
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());

  // A long pause refills no more than the burst.
  clock->Advance(kHour);
  EXPECT_EQ(Grants(l, 20), 10);
}

TEST(LimiterTest, RefusalsDoNotDelayTheNextGrant) {
  auto clock = qvtime::FakeClock::New();
  Limiter l(0.1, 1, clock);
  EXPECT_TRUE(l.Allow());
  for (int i = 0; i < 9; ++i) {
    clock->Advance(kSecond);
    EXPECT_FALSE(l.Allow()) << i;
  }
  clock->Advance(kSecond);
  EXPECT_TRUE(l.Allow());
}

TEST(LimiterTest, FractionalTokensAccumulate) {
  auto clock = qvtime::FakeClock::New();
  Limiter l(1000, 10, clock);
  EXPECT_EQ(Grants(l, 100), 10);
  // 1000 per second: one token every millisecond, two after two.
  clock->Advance(500 * kMicrosecond);
  EXPECT_FALSE(l.Allow());
  clock->Advance(1500 * kMicrosecond);
  EXPECT_EQ(Grants(l, 5), 2);
}

}  // namespace
}  // namespace halvern::rate
