/*
 * Checks SeqRangeSet for merging, queries, trimming and the cap on the number of ranges. The first
 * two tests use a base just below 2^32, so that offsets can run past the wrap. Ranges turns a set
 * into plain pairs, which the table-driven test compares with the expected offsets added to the
 * same base.
 */
#include "platform/tcpip/seq_range_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern::tcpip {
namespace {

std::vector<std::pair<uint32_t, uint32_t>> Ranges(const SeqRangeSet& s) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  // The walk runs from the highest range down, so each one goes in at the front to give ascending
  // order.
  s.ForEachFromTop([&](const SeqRange& r) {
    v.insert(v.begin(), {r.start.value(), r.end.value()});
    return true;
  });
  return v;
}

// Ranges are [start, end) pairs; the base is close below the wrap so that
// every case also crosses it.
TEST(SeqRangeSetTest, AddMergesOverlappingAndTouchingRanges) {
  // Offset 256 is sequence number 0: [300, 310) becomes [44, 54), numerically below 0xffffff64
  // (offset 100) yet still sorted last.
  constexpr uint32_t B = 0xffffff00u;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> add;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // offsets from B
  };
  const Case cases[] = {
      {"disjoint out of order", {{300, 310}, {100, 110}, {200, 210}}, {{100, 110}, {200, 210}, {300, 310}}},
      {"touching joins", {{100, 110}, {110, 120}, {90, 100}}, {{90, 120}}},
      {"bridge swallows several", {{100, 110}, {120, 130}, {140, 150}, {105, 145}}, {{100, 150}}},
      {"inside an existing one", {{100, 200}, {120, 130}}, {{100, 200}}},
      {"empty range ignored", {{100, 100}}, {}},
  };
  for (const auto& c : cases) {
    SeqRangeSet s;
    for (auto [a, b] : c.add) ASSERT_TRUE(s.Add(SeqNum(B + a), SeqNum(B + b))) << c.name;
    std::vector<std::pair<uint32_t, uint32_t>> want;
    uint64_t bytes = 0;
    for (auto [a, b] : c.want) {
      want.push_back({B + a, B + b});
      bytes += b - a;
    }
    EXPECT_EQ(Ranges(s), want) << c.name;
    EXPECT_EQ(s.Bytes(), bytes) << c.name;
  }
}

TEST(SeqRangeSetTest, QueriesAndRemoveBelow) {
  constexpr uint32_t B = 0xfffffff0u;
  SeqRangeSet s;
  s.Add(SeqNum(B + 10), SeqNum(B + 20));
  s.Add(SeqNum(B + 30), SeqNum(B + 40));
  EXPECT_TRUE(s.Contains(SeqNum(B + 10)));
  EXPECT_FALSE(s.Contains(SeqNum(B + 20)));
  EXPECT_EQ(s.NextGap(SeqNum(B + 12)), SeqNum(B + 20));
  EXPECT_EQ(s.NextGap(SeqNum(B + 25)), SeqNum(B + 25));
  EXPECT_EQ(s.NextAfter(SeqNum(B + 10))->start, SeqNum(B + 30));
  EXPECT_FALSE(s.NextAfter(SeqNum(B + 30)).has_value());
  // Five bytes from [15, 20) and five from [30, 35); the hole between them adds nothing.
  EXPECT_EQ(s.Covered(SeqNum(B + 15), SeqNum(B + 35)), 10u);
  // Drops the first range whole and trims the second to [35, 40), which leaves 5 bytes.
  s.RemoveBelow(SeqNum(B + 35));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.front().start, SeqNum(B + 35));
  EXPECT_EQ(s.Bytes(), 5u);
}

TEST(SeqRangeSetTest, RangeCountIsCappedAndExtraRangesAreNotStored) {
  SeqRangeSet s;
  // One-byte holes: every other byte.
  for (uint32_t i = 0; i < SeqRangeSet::kMaxRanges; ++i) ASSERT_TRUE(s.Add(SeqNum(2 * i), SeqNum(2 * i + 1)));
  // The last stored range is [8190, 8191), so 8192 touches nothing and would need a range of its
  // own.
  const uint32_t beyond = 2 * SeqRangeSet::kMaxRanges;
  EXPECT_FALSE(s.Add(SeqNum(beyond), SeqNum(beyond + 1)));
  EXPECT_FALSE(s.Contains(SeqNum(beyond)));
  EXPECT_EQ(s.size(), SeqRangeSet::kMaxRanges);
  // What merges into stored ranges is still taken, and frees room.
  EXPECT_TRUE(s.Add(SeqNum(1), SeqNum(2)));
  // [1, 2) joined [0, 1) and [2, 3) into [0, 3), leaving 4095 ranges and so room for this one.
  EXPECT_TRUE(s.Add(SeqNum(beyond), SeqNum(beyond + 1)));
  EXPECT_EQ(s.size(), SeqRangeSet::kMaxRanges);
}

}  // namespace
}  // namespace halvern::tcpip
