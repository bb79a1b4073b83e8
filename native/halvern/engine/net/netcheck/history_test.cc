#include "net/netcheck/history.h"

#include <gtest/gtest.h>

#include "net/netcheck/map_test_util.h"

namespace halvern::netcheck {
namespace {


std::shared_ptr<Report> Measured(std::initializer_list<std::pair<int, int64_t>> latencies) {
  auto r = std::make_shared<Report>();
  for (auto [id, l] : latencies) r->RegionLatency[id] = l * kMillisecond;
  return r;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Stores a run that started now and finished at once; returns its home.
  int64_t Run(std::initializer_list<std::pair<int, int64_t>> latencies, RegionID forced = RegionID()) {
    auto r = Measured(latencies);
    HomeChoice c{map_.get(), now_, [this](RegionID id) { return activity_[id.value()]; }, forced};
    history_.AddAndChooseHome(now_, r, c);
    return r->PreferredZUZU.value();
  }
  void Pass(Duration d) { now_ = now_.Add(d); }
  void ActiveAgo(int region, Duration d) { activity_[region] = now_.Add(-d); }

  std::shared_ptr<const corvcfg::ZUZUMap> map_ = TestMap({TestRegion(1), TestRegion(2), TestRegion(3)});
  ReportHistory history_;
  Time now_ = Time::Unix(1700000000, 0);
  std::map<int64_t, Time> activity_;
};

TEST_F(HistoryTest, SwitchesHomeOnlyWhenClearlyBetter) {
  struct Case {
    int64_t old_ms, new_ms;
    bool switches;
  };
  const Case cases[] = {
      {30, 20, true},   // two thirds and 10 ms better
      {30, 21, false},  // not two thirds
      {12, 3, false},   // less than 10 ms better
      {100, 50, true},
  };
  for (const Case& c : cases) {
    ReportHistory fresh;
    history_ = std::move(fresh);
    ASSERT_EQ(Run({{1, c.old_ms}}), 1);
    // Far enough on that the first report has left the history.
    Pass(6 * kMinute);
    EXPECT_EQ(Run({{1, c.old_ms}, {2, c.new_ms}}), c.switches ? 2 : 1) << c.old_ms << " -> " << c.new_ms;
    Pass(6 * kMinute);
  }
}

TEST_F(HistoryTest, FirstRunTakesLowestAndScoresScale) {
  EXPECT_EQ(Run({{1, 15}, {2, 25}, {3, 40}}), 1);

  auto scored = std::make_shared<corvcfg::ZUZUMap>(*map_);
  scored->HomeParams.emplace();
  scored->HomeParams->RegionScore = std::map<RegionID, double>{{1, 2.0}, {3, 0.0}};
  map_ = scored;
  ReportHistory fresh;
  history_ = std::move(fresh);
  // Region 1 counts as 30 ms against region 2's 25 ms; a score of 0 is none.
  EXPECT_EQ(Run({{1, 15}, {2, 25}, {3, 40}}), 2);
}

TEST_F(HistoryTest, BestLatencyCountsUntilItAgesOut) {
  ASSERT_EQ(Run({{1, 5}, {2, 30}}), 1);
  Pass(5 * kMinute);
  EXPECT_EQ(Run({{1, 40}, {2, 30}}), 1);  // 5 ms from five minutes ago still counts
  Pass(6 * kSecond);                      // now the 5 ms report is 306 s old
  EXPECT_EQ(Run({{1, 40}, {2, 20}}), 2);
  EXPECT_EQ(history_.RecentRegionLatency(), (RegionLatency{{1, 40 * kMillisecond}, {2, 20 * kMillisecond}}));
}

TEST_F(HistoryTest, RelayActivityKeepsHome) {
  ASSERT_EQ(Run({{1, 30}}), 1);
  Pass(6 * kMinute);
  // Home did not answer, but a relay frame came 3 s ago.
  ActiveAgo(1, 3 * kSecond);
  EXPECT_EQ(Run({{2, 10}}), 1);
  // 9 s ago is not recent enough while another region answers.
  ActiveAgo(1, 9 * kSecond);
  Pass(6 * kMinute);
  EXPECT_EQ(Run({{2, 10}}), 2);
}

TEST_F(HistoryTest, SilentRunKeepsRecentlyActiveHome) {
  ASSERT_EQ(Run({{1, 30}}), 1);
  ActiveAgo(1, 100 * kSecond);
  EXPECT_EQ(Run({}), 1);
  ActiveAgo(1, 121 * kSecond);
  // The home of the last (silent) report is still region 1.
  EXPECT_EQ(Run({}), 0);
}

TEST_F(HistoryTest, ForcedRegionNeedsAnAnswerOrActivity) {
  EXPECT_EQ(Run({{1, 10}, {2, 50}}, 3), 1);  // 3 neither answered nor is active
  EXPECT_EQ(Run({{1, 10}, {2, 50}}, 2), 2);
  ActiveAgo(3, 2 * kSecond);
  EXPECT_EQ(Run({{1, 10}}, 3), 3);
}

TEST_F(HistoryTest, StoredReportIsStampedInUTC) {
  now_ = Time::Now().WithZoneOffset(3600);
  Run({{1, 10}});
  ASSERT_NE(history_.last(), nullptr);
  EXPECT_FALSE(history_.last()->Now.HasMonotonic());
  EXPECT_TRUE(history_.last()->Now.Equal(now_));
  EXPECT_EQ(history_.last()->Now, history_.last()->Now.UTC());
}

}  // namespace
}  // namespace halvern::netcheck
