/*
 * Checks the decision table of IsEnabled by changing the knob at run time, and checks that the
 * counters are published merely by linking the package.
 */
#include "net/routecheck/routecheck.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::routecheck {
namespace {

corvcfg::NodeView NodeWithCaps(const std::vector<corvcfg::nodecap::Cap>& caps) {
  corvcfg::Node n;
  n.ID = 1;
  corvcfg::NodeCapMap m;
  // A capability counts by being a key of the map; no value needs to go with it.
  for (const auto& c : caps) m[c] = std::nullopt;
  n.CapMap = m;
  return corvcfg::NodeView(std::move(n));
}

TEST(RoutecheckTest, IsEnabledTable) {
  const auto a = CapClientSideReachability();
  const auto b = CapClientSideReachabilityRoutecheck();
  struct Case {
    std::string knob;
    corvcfg::NodeView self;
    bool want;
  };
  // The default NodeView is the invalid node. The last two rows show that a true knob needs
  // neither capabilities nor a valid node.
  const Case cases[] = {
      {"", corvcfg::NodeView(), false},
      {"", NodeWithCaps({}), false},
      {"", NodeWithCaps({a}), false},
      {"", NodeWithCaps({b}), false},
      {"", NodeWithCaps({a, b}), true},
      {"false", NodeWithCaps({a, b}), false},
      {"true", NodeWithCaps({}), true},
      {"true", corvcfg::NodeView(), true},
  };
  for (const Case& c : cases) {
    // The knob is registered once but set anew for each row, so IsEnabled has to read its current
    // value on every call.
    envknob::Setenv("QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", c.knob);
    EXPECT_EQ(IsEnabled(c.self), c.want) << "knob=" << c.knob << " valid=" << c.self.Valid();
  }
  envknob::Setenv("QV_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK", "");
}

// The test creates no counter itself, so a name is found only if start-up code registered it.
TEST(RoutecheckTest, CountersAreListedAtZero) {
  for (const char* name : {"routecheck_ping", "routecheck_ping_error", "routecheck_ping_reachable",
                           "routecheck_ping_timeout", "routecheck_probe", "routecheck_report",
                           "routecheck_needs_refresh", "routecheck_refresh"}) {
    EXPECT_TRUE(clientmetric::HasPublished(name)) << name;
  }
}

}  // namespace
}  // namespace halvern::routecheck
