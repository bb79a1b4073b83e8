/*
 * Checks Clean against a table of literal inputs and results, with empty, rooted and
 * upward-climbing paths among them.
 */
#include "util/pathclean/pathclean.h"

#include <gtest/gtest.h>

namespace halvern::pathclean {
namespace {

TEST(PathClean, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},    {"a/../b", "b"},    {"/../a", "/a"},      {"../../a", "../../a"},
      {"a/b/../..", "."},  {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"/docs/./x/", "/docs/x"},
      {"/a//b/./c/../d/", "/a/b/d"}, {"/../..", "/"},     {"a/../..", ".."},
  };
  // A mismatch does not stop the loop, and the streamed input names the row that failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

}  // namespace
}  // namespace halvern::pathclean
