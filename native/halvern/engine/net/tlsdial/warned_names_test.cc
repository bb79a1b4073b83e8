#include "net/tlsdial/warned_names.h"

#include <gtest/gtest.h>

namespace halvern::tlsdial {
namespace {

TEST(WarnedNamesTest, BoundedWithLeastRecentOut) {
  WarnedNames w(2);
  EXPECT_TRUE(w.Add("a"));
  EXPECT_TRUE(w.Add("b"));
  EXPECT_FALSE(w.Add("a"));  // seen again: now the most recent
  EXPECT_TRUE(w.Add("c"));   // "b" leaves
  EXPECT_FALSE(w.Add("a"));
  EXPECT_FALSE(w.Add("c"));
  EXPECT_TRUE(w.Add("b"));   // warned again after it left
}

}  // namespace
}  // namespace halvern::tlsdial
