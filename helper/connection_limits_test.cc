#include "helper/connection_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "qvtime/fake_clock.h"

namespace velmora::helper {
namespace {

TEST(ConnectionLimits, EachUserHasItsShareOfTheTotal) {
  ConnectionLimits limits({.total = 5, .per_user = 2}, halvern::qvtime::FakeClock::New(halvern::Time::Unix(0, 0)));
  std::string report;
  for (uid_t uid : {1000u, 1000u, 1001u, 1001u, 1002u}) EXPECT_TRUE(limits.Admit(uid, &report)) << uid;
  EXPECT_FALSE(limits.Admit(1000, &report)) << "its own cap";
  EXPECT_FALSE(limits.Admit(1003, &report)) << "the total";
  EXPECT_EQ(limits.Release(1000), 1);
  EXPECT_TRUE(limits.Admit(1003, &report)) << "the place freed";
  EXPECT_FALSE(limits.Admit(1000, &report)) << "taken again";
  EXPECT_EQ(limits.Connections(1001), 2);
  EXPECT_EQ(limits.Release(1002), 0);
  EXPECT_EQ(limits.Connections(1002), 0);
}

TEST(ConnectionLimits, RefusalsAreReportedAtMostOnceAMinuteForEachUser) {
  auto clock = halvern::qvtime::FakeClock::New(halvern::Time::Unix(0, 0));
  ConnectionLimits limits({.total = 16, .per_user = 1}, clock);
  std::string report;
  ASSERT_TRUE(limits.Admit(1000, &report));
  ASSERT_TRUE(limits.Admit(1001, &report));
  EXPECT_FALSE(limits.Admit(1000, &report));
  EXPECT_EQ(report, "refused uid=1000: too many connections (1 refusal since the last report)");
  EXPECT_FALSE(limits.Admit(1001, &report));
  EXPECT_NE(report, "") << "another user's refusals have their own minute";
  for (int i = 0; i < 2; i++) {
    clock->Advance(std::chrono::seconds(20));
    EXPECT_FALSE(limits.Admit(1000, &report));
    EXPECT_EQ(report, "");
  }
  clock->Advance(std::chrono::seconds(21));
  EXPECT_FALSE(limits.Admit(1000, &report));
  EXPECT_EQ(report, "refused uid=1000: too many connections (3 refusals since the last report)");
}

}  // namespace
}  // namespace velmora::helper
