#include "net/netcheck/plan.h"

#include <gtest/gtest.h>

#include "net/netcheck/map_test_util.h"

namespace halvern::netcheck {
namespace {


netmon::State Host(bool v4, bool v6) {
  netmon::State s;
  s.HaveV4 = v4;
  s.HaveV6 = v6;
  return s;
}

std::vector<Probe> Set(std::initializer_list<std::pair<int64_t, const char*>> tries, ProbeProto p) {
  std::vector<Probe> out;
  for (auto [delay_ms, node] : tries) out.push_back(Probe{delay_ms * kMillisecond, node, p});
  return out;
}

TEST(PlanTest, FullPlanProbesEveryRegionThreeTimesPerFamily) {
  auto map = TestMap({TestRegion(1, 3), TestRegion(2, 3)});
  const ProbePlan plan = MakeProbePlan(*map, Host(true, true), nullptr, RegionID());
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan.at("region-1-v4"), Set({{0, "1a"}, {100, "1b"}, {200, "1c"}}, ProbeProto::kIPv4));
  EXPECT_EQ(plan.at("region-2-v6"), Set({{0, "2a"}, {100, "2b"}, {200, "2c"}}, ProbeProto::kIPv6));
}

TEST(PlanTest, FullPlanSkipsExcludedRegionsAndFamilies) {
  auto no_home = TestRegion(1);
  no_home.NoMeasureNoHome = true;
  auto avoid = TestRegion(2);
  avoid.Avoid = true;
  auto test_v4_only = TestRegion(3);
  (*test_v4_only.Nodes)[0]->IPv4 = "127.0.0.1";  // a test node
  (*test_v4_only.Nodes)[0]->IPv6 = "none";
  auto dns_named = TestRegion(4);
  (*dns_named.Nodes)[0]->IPv4 = "";
  (*dns_named.Nodes)[0]->IPv6 = "";
  auto map = TestMap({no_home, avoid, test_v4_only, dns_named});

  // A v4-only host still probes the test node, but never over IPv6 where
  // the node says "none"; a node without literals might have both.
  const ProbePlan plan = MakeProbePlanInitial(*map, Host(true, false));
  std::vector<std::string> names;
  for (const auto& [name, _] : plan) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"region-2-v4", "region-3-v4", "region-4-v4"}));
  EXPECT_EQ(MakeProbePlanInitial(*map, Host(false, true)).count("region-4-v6"), 1u);
}

// A previous report with one latency per region, measured over both families.
Report Previous(std::initializer_list<std::pair<int, int64_t>> latencies) {
  Report r;
  for (auto [id, l] : latencies) {
    r.RegionLatency[id] = l * kMillisecond;
    r.RegionV4Latency[id] = l * kMillisecond;
    r.RegionV6Latency[id] = l * kMillisecond;
  }
  return r;
}

TEST(PlanTest, IncrementalHomeRegionRetriesByPreviousLatency) {
  auto map = TestMap({TestRegion(1, 3)});
  const Report prev = Previous({{1, 50}});
  const ProbePlan plan = MakeProbePlan(*map, Host(true, false), &prev, 1);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.at("region-1-v4"), Set({{0, "1a"}, {60, "1b"}, {220, "1c"}, {330, "1a"}}, ProbeProto::kIPv4));
}

TEST(PlanTest, IncrementalPlanTakesThreeFastestAndHome) {
  std::vector<corvcfg::ZUZURegion> regions;
  for (int id = 1; id <= 6; ++id) regions.push_back(TestRegion(id));
  regions[1].Avoid = true;  // region 2: fastest, but avoided
  auto map = TestMap(regions);
  const Report prev = Previous({{1, 40}, {2, 5}, {3, 10}, {4, 20}, {5, 30}, {6, 50}});

  const ProbePlan plan = MakeProbePlan(*map, Host(true, false), &prev, 6);
  std::vector<std::string> names;
  for (const auto& [name, _] : plan) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"region-3-v4", "region-4-v4", "region-5-v4", "region-6-v4"}));
  EXPECT_EQ(plan.at("region-3-v4").size(), 2u);
  EXPECT_EQ(plan.at("region-5-v4").size(), 1u);
  EXPECT_EQ(plan.at("region-6-v4").size(), 4u);

  // Avoided regions are probed when they are home.
  EXPECT_EQ(MakeProbePlan(*map, Host(true, false), &prev, 2).count("region-2-v4"), 1u);
  // Without a previous latency the plan is the full one.
  EXPECT_EQ(MakeProbePlan(*map, Host(true, false), nullptr, 6), MakeProbePlanInitial(*map, Host(true, false)));
}

}  // namespace
}  // namespace halvern::netcheck
