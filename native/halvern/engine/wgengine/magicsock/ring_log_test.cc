/*
 * Checks the capacity arithmetic, including the floor of 2 and the fallback for a negative knob,
 * and that a wrapped ring is read back in the order of insertion.
 */
#include "wgengine/magicsock/ring_log.h"

#include <gtest/gtest.h>

namespace halvern::magicsock {
namespace {

TEST(RingLogTest, DebugRingBufferSize) {
  struct Case {
    int peers;
    int64_t knob;
    int want;
  } cases[] = {
      {0, 0, 2},          {1, 0, 8192},         {100, 0, 81},      {5000, 0, 2},
      {10000, 0, 2},      {1, 1 << 20, 2048},   {1, -5, 8192},     {3, 1024, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(DebugRingBufferSize(c.peers, c.knob), c.want) << c.peers << " " << c.knob;
}

TEST(RingLogTest, KeepsTheNewestOldestFirst) {
  RingLog r(3);
  for (const char* w : {"a", "b"}) r.Add({Time(), w});
  EXPECT_EQ(r.Len(), 2u);
  // c fills slot 2, then d and e replace slots 0 and 1, so storage is d, e, c.
  for (const char* w : {"c", "d", "e"}) r.Add({Time(), w});
  std::vector<std::string> got;
  for (const auto& c : r.GetAll()) got.push_back(c.What);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(r.Len(), 3u);
}

}  // namespace
}  // namespace halvern::magicsock
