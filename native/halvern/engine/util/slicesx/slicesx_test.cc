/*
 * Checks the list helpers on small literal inputs, comparing whole results so that order and
 * absence count as well as content. The shuffle test draws real random numbers, so it relies on
 * facts true of any permutation and on outcomes that a uniform shuffle is all but certain to
 * produce.
 */
#include "util/slicesx/slicesx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>

namespace halvern::slicesx {
namespace {

using Strs = std::optional<std::vector<std::string>>;

TEST(SlicesxTest, InterleaveAndEqualSameNil) {
  EXPECT_EQ(Interleave(Strs({"1", "2", "3"}), Strs({"a"})), Strs({"1", "a", "2", "3"}));
  EXPECT_EQ(Interleave(Strs(), Strs({"a", "b"})), Strs({"a", "b"}));
  EXPECT_EQ(Interleave(Strs(), Strs()), std::nullopt);
  // One present list, even an empty one, makes the result present, so this gives an empty list and
  // not nullopt.
  EXPECT_EQ(Interleave(Strs(std::vector<std::string>{}), Strs()), Strs(std::vector<std::string>{}));

  EXPECT_FALSE(EqualSameNil(Strs(), Strs(std::vector<std::string>{})));
  EXPECT_TRUE(EqualSameNil(Strs(), Strs()));
  EXPECT_TRUE(EqualSameNil(Strs({"x"}), Strs({"x"})));
  EXPECT_FALSE(EqualSameNil(Strs({"x"}), Strs({"x", "y"})));
}

TEST(SlicesxTest, PartitionFilterAppendNonzero) {
  const std::vector<int> v{1, 2, 3, 4, 5};
  auto [even, odd] = Partition(v, [](int x) { return x % 2 == 0; });
  EXPECT_EQ(even, (std::vector<int>{2, 4}));
  EXPECT_EQ(odd, (std::vector<int>{1, 3, 5}));
  // The 9 was in dst beforehand and stays in front, since matches are appended.
  EXPECT_EQ(Filter(std::vector<int>{9}, v, [](int x) { return x > 3; }), (std::vector<int>{9, 4, 5}));
  EXPECT_EQ(AppendNonzero(std::vector<std::string>{"a"}, {"", "b", ""}), (std::vector<std::string>{"a", "b"}));
}

TEST(SlicesxTest, MapKeysAndValues) {
  const std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  EXPECT_EQ(MapKeys(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(MapValues(m), (std::vector<int>{1, 2}));
}

TEST(SlicesxTest, ShuffleIsAPermutationThatMovesThings) {
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  const std::vector<int> orig = v;
  bool moved = false;
  // Every position takes every value across enough shuffles of a small list.
  std::vector<std::vector<bool>> seen(3, std::vector<bool>(3));
  // A given value misses a given position with chance 2/3 per round, so missing it in all 200
  // rounds has a chance of about 1e-35.
  for (int round = 0; round < 200; round++) {
    std::vector<int> s{0, 1, 2};
    Shuffle(s);
    for (int i = 0; i < 3; i++) seen[i][s[i]] = true;
  }
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) EXPECT_TRUE(seen[i][j]) << i << "," << j;
  }
  Shuffle(v);
  moved = v != orig;
  // Sorting has to wait until moved is computed. It restores orig exactly when no element was lost
  // or duplicated.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, orig);
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace halvern::slicesx
