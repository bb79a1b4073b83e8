#include "halvern/bridge/desktest/two_bridges.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvern::desktest {
namespace {

TEST(TwoBridges, BothRunOnTheirNodesAddresses) {
  TwoBridges t;
  const nlohmann::json a = nlohmann::json::parse(t.a.b->Status());
  const nlohmann::json b = nlohmann::json::parse(t.b.b->Status());
  EXPECT_EQ(a["state"], "Running");
  EXPECT_EQ(b["state"], "Running");
  EXPECT_EQ(a["ipv4"], t.mesh.a()->addr().String());
  EXPECT_EQ(b["ipv4"], t.mesh.b()->addr().String());
}

}  // namespace
}  // namespace halvern::desktest
