/*
 * Checks that Set creates an absent map and overwrites an existing key, and that
 * NonNilSliceForJSON changes only an absent list.
 */
#include "util/mak/mak.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace halvern::mak {
namespace {

TEST(MakTest, SetCreatesAbsentMap) {
  std::optional<std::map<std::string, int>> m;
  Set(m, "a", 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 1}}));
  Set(m, "a", 2);
  EXPECT_EQ(m->at("a"), 2);

  // Comparing with an empty vector fails if the result is still nullopt.
  EXPECT_EQ(NonNilSliceForJSON<int>(std::nullopt), std::vector<int>{});
  EXPECT_EQ(NonNilSliceForJSON<int>(std::vector<int>{1}), std::vector<int>{1});
}

}  // namespace
}  // namespace halvern::mak
