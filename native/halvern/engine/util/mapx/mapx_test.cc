/*
 * Tests the two map helpers: OrderedMap, which walks its values in the order keys were first set,
 * and RepopulateNonzero, which refills a map in place and drops what the fill left at zero.
 */
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "util/mapx/ordered_map.h"
#include "util/mapx/repopulate.h"

namespace halvern::mapx {
namespace {

std::vector<int> AllValues(const OrderedMap<std::string, int>& m) {
  std::vector<int> out;
  m.Values([&](int v) {
    out.push_back(v);
    return true;
  });
  return out;
}

TEST(OrderedMapTest, KeepsFirstInsertionOrderAndLatestValue) {
  OrderedMap<std::string, int> m;
  m.Set("b", 1);
  m.Set("a", 2);
  m.Set("b", 3);
  // Setting "b" again changes its value to 3 but not its first place, hence 3 before 2.
  EXPECT_EQ(AllValues(m), (std::vector<int>{3, 2}));
  EXPECT_TRUE(m.Contains("a"));
  EXPECT_FALSE(m.Contains("c"));
}

TEST(OrderedMapTest, ValuesStopsWhenConsumerDeclines) {
  OrderedMap<std::string, int> m;
  m.Set("x", 1);
  m.Set("y", 2);
  m.Set("z", 3);
  std::vector<int> seen;
  m.Values([&](int v) {
    seen.push_back(v);
    // The value 2 is recorded before 2 < 2 gives false, so the walk ends without reaching 3.
    return v < 2;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(RepopulateNonzeroTest, KeepsRewrittenDropsStaleAndZero) {
  std::unordered_map<std::string, int> m{{"stale", 1}, {"kept", 2}};
  RepopulateNonzero(m, [](auto& mm) {
    mm["kept"] = 5;
    mm["new"] = 6;
    mm["zero"] = 0;  // a zero value cannot survive
  });
  EXPECT_EQ(m, (std::unordered_map<std::string, int>{{"kept", 5}, {"new", 6}}));
}

TEST(RepopulateNonzeroTest, EmptyFillEmptiesTheMap) {
  std::map<int, int> m{{1, 1}, {2, 2}};
  RepopulateNonzero(m, [](auto&) {});
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace halvern::mapx
