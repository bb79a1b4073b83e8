// Wire-level pieces: sequence arithmetic across the wrap, TCP options, range
// sets, byte rings.
#include <gtest/gtest.h>

#include <random>

#include "platform/tcpip/byte_ring.h"
#include "platform/tcpip/seq_range_set.h"
#include "platform/tcpip/seqnum.h"
#include "platform/tcpip/tcp_options.h"

namespace halvern::tcpip {
namespace {

static_assert(!std::is_convertible_v<SeqNum, uint32_t>, "SeqNum must not decay to an integer");

TEST(SeqNumTest, ComparesAcrossTheWrap) {
  struct Row {
    uint32_t a, b;
    int32_t diff;
    bool less;
  };
  const Row rows[] = {
      {1, 2, -1, true},
      {0xffffffff, 0, -1, true},           // just before the wrap
      {0, 0xffffffff, 1, false},
      {0xfffffff0, 0x10, -0x20, true},     // across the wrap
      {0x7fffffff, 0, 0x7fffffff, false},  // the largest forward distance
      {5, 5, 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SeqNum(r.a) - SeqNum(r.b), r.diff) << r.a << " " << r.b;
    EXPECT_EQ(SeqNum(r.a) < SeqNum(r.b), r.less) << r.a << " " << r.b;
  }
  EXPECT_TRUE(SeqNum(0xfffffffe).InWindow(SeqNum(0xfffffff0), 0x20));
  EXPECT_TRUE(SeqNum(3).InWindow(SeqNum(0xfffffff0), 0x20));
  EXPECT_FALSE(SeqNum(0x10).InWindow(SeqNum(0xfffffff0), 0x20));
  EXPECT_EQ(SeqNum(0xfffffff0).SizeTo(SeqNum(0x10)), 0x20u);
  EXPECT_EQ(SeqNum(0x10).SizeTo(SeqNum(0xfffffff0)), 0u);
}

TEST(TcpOptionsTest, RoundTripsAndSurvivesMalformedBytes) {
  TcpOptionValues o;
  o.mss = 1460;
  o.window_scale = 7;
  o.sack_permitted = true;
  o.has_timestamps = true;
  o.ts_val = 0x01020304;
  o.ts_ecr = 0xa0b0c0d0;
  uint8_t buf[kTcpMaxOptionsSize];
  const size_t n = WriteTcpOptions(o, buf);
  EXPECT_EQ(n % 4, 0u);
  const auto p = ParseTcpOptions({buf, n});
  EXPECT_EQ(p.mss, 1460);
  EXPECT_EQ(p.window_scale, 7);
  EXPECT_TRUE(p.sack_permitted);
  EXPECT_TRUE(p.has_timestamps);
  EXPECT_EQ(p.ts_val, 0x01020304u);
  EXPECT_EQ(p.ts_ecr, 0xa0b0c0d0u);

  // SACK blocks are cut to what fits beside timestamps (three).
  TcpOptionValues s;
  s.has_timestamps = true;
  s.num_sack_blocks = 4;
  for (uint32_t i = 0; i < 4; ++i) s.sack_blocks[i] = {SeqNum(i * 100), SeqNum(i * 100 + 50)};
  const size_t m = WriteTcpOptions(s, buf);
  EXPECT_LE(m, kTcpMaxOptionsSize);
  EXPECT_EQ(ParseTcpOptions({buf, m}).num_sack_blocks, 3);

  // Window scale above 14 is treated as 14; a truncated or zero-length
  // option ends parsing without reading past the end.
  const uint8_t big_ws[] = {kTcpOptWindowScale, 3, 30, kTcpOptEnd};
  EXPECT_EQ(ParseTcpOptions(big_ws).window_scale, 14);
  const uint8_t truncated[] = {kTcpOptMSS, 4, 0x05};
  EXPECT_EQ(ParseTcpOptions(truncated).mss, 0);
  const uint8_t zero_len[] = {kTcpOptNop, 9, 0, kTcpOptMSS, 4, 1, 0};
  EXPECT_EQ(ParseTcpOptions(zero_len).mss, 0);
}

TEST(SeqRangeSetTest, MergesTrimsAndFindsGaps) {
  SeqRangeSet s;
  const SeqNum base(0xfffffff0);  // across the wrap
  s.Add(base + 10, base + 20);
  s.Add(base + 30, base + 40);
  s.Add(base + 20, base + 25);  // touches the first
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.front().end, base + 25);
  EXPECT_EQ(s.Bytes(), 25u);
  EXPECT_EQ(s.NextGap(base + 10), base + 25);
  EXPECT_EQ(s.Covered(base, base + 35), 20u);
  s.Add(base + 5, base + 35);  // swallows both
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.front().start, base + 5);
  EXPECT_EQ(s.front().end, base + 40);
  s.RemoveBelow(base + 30);
  EXPECT_EQ(s.Bytes(), 10u);
  EXPECT_FALSE(s.Contains(base + 29));
  EXPECT_TRUE(s.Contains(base + 30));
}

TEST(ByteRingTest, WrapsAndHoldsDataWrittenAhead) {
  ByteRing r(20000);
  std::vector<uint8_t> a(15000, 1), b(3000, 2), out(20000);
  EXPECT_EQ(r.Append(a), 15000u);
  EXPECT_EQ(r.Read({out.data(), 14000}), 14000u);
  // Written ahead (out of order), then the gap is filled and committed.
  r.WriteAt(r.size() + 1000, b);
  std::vector<uint8_t> gap(1000, 3);
  r.WriteAt(r.size(), gap);
  r.Commit(4000);
  ASSERT_EQ(r.size(), 5000u);
  ASSERT_EQ(r.Read(out), 5000u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1000], 3);
  EXPECT_EQ(out[2000], 2);
  EXPECT_EQ(out[4999], 2);
  EXPECT_EQ(r.free(), 20000u);
}

}  // namespace
}  // namespace halvern::tcpip
