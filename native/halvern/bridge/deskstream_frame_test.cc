#include "halvern/bridge/deskstream_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::bridge {
namespace {

std::string DirtyRectsJSON(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"X":1,"Y":2,"W":3,"H":4})";
  return s + "]";
}

TEST(DeskFrame, MetadataToExtensionAndTimestamp) {
  struct Case {
    std::string meta;
    uint8_t flags;
    uint8_t rects;
    uint32_t ts;
    int64_t us;
  };
  const std::vector<Case> cases = {
      {"", 0x00, 0, 0, 0},
      {R"({"k":true,"t":1500000})", 0x03, 0, 135000, 1500000},
      {R"({"k":false,"r":true,"t":11})", 0x02, 0, 0, 11},
      {R"({"t":-5,"d":)" + DirtyRectsJSON(300) + "}", 0x00, 255, 0, -5},
      {R"({"t":1000000,"d":)" + DirtyRectsJSON(3) + "}", 0x00, 3, 90000, 1000000},
      // 2^32 / 90,000 s later the 32-bit timestamp wraps.
      {R"({"t":47721858845})", 0x00, 0, uint32_t(uint64_t(47721858845) * 90 / 1000), 47721858845},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    Result<deskFrameMeta> m = parseDeskFrameMeta(c.meta);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    const deskStreamFrameExt e = deskStreamFrameExt::FromMeta(7, *m);
    const auto wire = encodeDeskStreamFrameExt(e);
    EXPECT_EQ(wire[12], c.flags);
    EXPECT_EQ(wire[13], c.rects);
    EXPECT_EQ(deskRTPTimestamp(m->CaptureTimeUs), c.ts);
    Result<deskStreamFrameExt> back = decodeDeskStreamFrameExt(wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->FrameSeq, 7u);
    EXPECT_EQ(back->CaptureTimeUs, c.us);
    EXPECT_EQ(back->DirtyRectCount, c.rects);
  }
  EXPECT_FALSE(parseDeskFrameMeta("{\"k\":").ok());
}

TEST(DeskFrame, ExtensionDecodeChecksLengthAndIgnoresTheRest) {
  std::vector<uint8_t> b(20, 0);
  b[3] = 9;
  b[12] = 0xFD;  // keyframe, not recovery, unknown bits set
  Result<deskStreamFrameExt> e = decodeDeskStreamFrameExt(b);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->FrameSeq, 9u);
  EXPECT_TRUE(e->IsKeyframe);
  EXPECT_FALSE(e->IsRecoveryPoint);
  Result<deskStreamFrameExt> short_one = decodeDeskStreamFrameExt(std::span<const uint8_t>(b).first(13));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().Message(), "deskstream: frame extension too short: 13 bytes, want 14");
}

TEST(DeskFrame, NativeSeqRingKeepsTheLast256) {
  deskNativeSeqRing ring;
  for (uint32_t f = 1; f <= 300; ++f) ring.store(f, f + 1000);
  uint32_t n = 0;
  EXPECT_TRUE(ring.lookup(300, &n));
  EXPECT_EQ(n, 1300u);
  EXPECT_TRUE(ring.lookup(45, &n));
  EXPECT_FALSE(ring.lookup(44, &n)) << "256 frames old";
  ring.store(301, 0);
  EXPECT_FALSE(ring.lookup(301, &n)) << "a frame without a native number";
}

deskOutFrame QueuedFrame(uint32_t seq, bool key) {
  deskOutFrame f;
  f.data = std::make_shared<const std::vector<uint8_t>>(10, uint8_t(seq));
  f.ext.FrameSeq = seq;
  f.ext.IsKeyframe = f.ext.IsRecoveryPoint = key;
  return f;
}

TEST(DeskFrameQueue, OverflowEvictsTheOldestAndThenPassesOnlyRecoveryFrames) {
  deskFrameQueue q;
  for (uint32_t i = 1; i <= 60; ++i) EXPECT_FALSE(q.enqueue(QueuedFrame(i, false)).evicted);
  const deskFrameQueue::Outcome o = q.enqueue(QueuedFrame(61, false));
  EXPECT_TRUE(o.evicted);
  EXPECT_EQ(o.logDropped, 1u) << "the first drop is logged";
  EXPECT_EQ(q.evicted, 1u);
  EXPECT_EQ(q.gatedOut, 1u) << "the 61st is no key frame";
  EXPECT_EQ(q.dropped, 2u);
  EXPECT_EQ(q.q.Len(), 59u);

  EXPECT_FALSE(q.enqueue(QueuedFrame(62, false)).evicted) << "room again, so no eviction";
  EXPECT_TRUE(q.enqueue(QueuedFrame(63, true)).evicted);
  EXPECT_EQ(q.q.Len(), 60u) << "a key frame takes the evicted frame's place";
  EXPECT_EQ(q.enqueue(QueuedFrame(64, false)).logDropped, 0u);

  std::vector<uint32_t> order;
  deskOutFrame f;
  while (q.q.TryRecv(&f)) order.push_back(f.ext.FrameSeq);
  EXPECT_EQ(order.front(), 4u);
  EXPECT_EQ(order.back(), 63u);
}

}  // namespace
}  // namespace halvern::bridge
