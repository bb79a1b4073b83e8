#include "util/lru/lru.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern::lru {
namespace {

TEST(CacheTest, ForgetsLeastRecentlyUsed) {
  Cache<std::string, int> c(2);
  c.Set("a", 1);
  c.Set("b", 2);
  ASSERT_NE(c.Get("a"), nullptr);  // "b" is now the least recent
  c.Set("c", 3);
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Peek("b"), nullptr);
  EXPECT_EQ(*c.Peek("a"), 1);

  // Peek is not a use: "a" stays the least recent and goes next.
  c.Set("d", 4);
  EXPECT_EQ(c.Peek("a"), nullptr);
  EXPECT_EQ(*c.Peek("c"), 3);
}

TEST(CacheTest, ReplacingMakesMostRecent) {
  Cache<std::string, int> c(2);
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("a", 10);
  c.Set("c", 3);
  EXPECT_EQ(c.Peek("b"), nullptr);
  EXPECT_EQ(*c.Peek("a"), 10);
  c.Delete("a");
  c.Delete("missing");
  EXPECT_EQ(c.Len(), 1u);
  c.Clear();
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
}  // namespace halvern::lru
