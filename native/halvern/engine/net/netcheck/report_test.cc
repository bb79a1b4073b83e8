/*
 * Checks a report's candidate list and region order, then the one-line text ConciseReport makes
 * from hand-filled reports.
 */
#include "net/netcheck/report.h"

#include <gtest/gtest.h>

#include "net/netcheck/concise.h"
#include "net/netcheck/map_test_util.h"

namespace halvern::netcheck {
namespace {


TEST(ReportTest, GlobalAddrsAreTheGlobalOneThenRepeatedOnes) {
  Report r;
  const auto global = netip::MustParseAddrPort("198.51.100.7:41641");
  const auto twice = netip::MustParseAddrPort("198.51.100.7:41642");
  r.GlobalV4 = global;
  // The address on port 41643 was named once, so it must not appear among the candidates.
  r.GlobalV4Counters = {{global, 3}, {twice, 2}, {netip::MustParseAddrPort("198.51.100.7:41643"), 1}};
  const auto [v4, v6] = r.GetGlobalAddrs();
  EXPECT_EQ(v4, (std::vector<netip::AddrPort>{global, twice}));
  EXPECT_TRUE(v6.empty());
}

TEST(ReportTest, CompareOrdersByLatencyThenID) {
  const RegionLatency m{{3, 20 * kMillisecond}, {1, 20 * kMillisecond}, {4, 5 * kMillisecond}};
  // Region 2 has no latency and sorts last; 1 and 3 tie at 20 ms, so the lower ID comes first.
  std::vector<RegionID> ids{3, 2, 1, 4};
  std::sort(ids.begin(), ids.end(), [&](RegionID a, RegionID b) { return Compare(m, a, b) < 0; });
  EXPECT_EQ(ids, (std::vector<RegionID>{4, 1, 3, 2}));
  EXPECT_EQ(Compare(m, 2, 2), 0);
}

TEST(ReportTest, ConciseLine) {
  auto map = TestMap({TestRegion(1), TestRegion(2), TestRegion(3)});
  Report r;
  r.UDP = r.IPv4 = true;
  r.MappingVariesByDestIP.Set(false);
  r.GlobalV4 = netip::MustParseAddrPort("198.51.100.7:41641");
  r.PreferredZUZU = 2;
  // The expected line shows latencies in whole milliseconds: 12.4 ms becomes 12 and 13.5 ms
  // becomes 14.
  r.RegionV4Latency = {{2, 12400 * kMicrosecond}, {1, 30 * kMillisecond}};
  r.RegionV6Latency = {{2, 13500 * kMicrosecond}};
  EXPECT_EQ(ConciseReport(r, *map, RegionID()),
            "udp=true v6=false v6os=false mapvarydest=false portmap=? v4a=198.51.100.7:41641 zuzu=2 "
            "zuzudist=1v4:30ms,2v4:12ms,2v6:14ms");

  Report blocked;
  blocked.ICMPv4 = true;
  blocked.OSHasIPv6 = true;
  blocked.PMP.Set(true);
  blocked.UPnP.Set(false);
  blocked.PCP.Set(false);
  EXPECT_EQ(ConciseReport(blocked, *map, 3),
            "udp=false v4=false icmpv4=true v6=false v6os=true mapvarydest= portmap=M force=3 zuzu=0");

  struct Mark {
    const char *upnp, *pmp, *pcp, *want;
  };
  // In the portmap field a true value prints its letter, false prints nothing, unset prints an
  // underscore and unparsable text prints x.
  for (const Mark& m : {Mark{"true", "", "true", "portmap=U_C"}, Mark{"", "false", "bogus", "portmap=_x"}}) {
    Report p;
    p.UPnP = opt::Bool(m.upnp);
    p.PMP = opt::Bool(m.pmp);
    p.PCP = opt::Bool(m.pcp);
    // The trailing space makes the match cover the whole field, so an extra mark after the
    // expected ones fails.
    EXPECT_NE(ConciseReport(p, *map, RegionID()).find(std::string(m.want) + " "), std::string::npos) << m.want;
  }
}

}  // namespace
}  // namespace halvern::netcheck
