#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "base/time.h"
#include "halvern/bridge/deskstream_viewer.h"

namespace halvern::bridge {
namespace {
// Named: these tests share unity batches with other desk tests.
namespace timing_test {

const Time kT0 = Time::Unix(1700000000, 0);

Time at(int64_t us) { return kT0.Add(us * kMicrosecond); }

// Feeds frames captured and arriving every `spacingUs` from `fromUs`; the
// host's capture clock is offset from ours by an arbitrary constant.
int64_t feedSteady(deskFrameTiming& t, int n, int64_t spacingUs, int64_t fromUs = 0) {
  int64_t last = -1;
  for (int i = 0; i < n; i++) {
    const int64_t when = fromUs + i * spacingUs;
    last = t.observe(5000000 + when, at(when));
  }
  return last;
}

TEST(DeskFrameTiming, FirstFrameSetsFloorWithoutNeed) {
  deskFrameTiming t;
  // Any capture origin works: the floor is relative to the first frame.
  EXPECT_EQ(t.observe(987654321, at(0)), 0);
  EXPECT_EQ(t.playoutBufferUs(at(0)), kDeskNominalFrameUs);
  deskTimingReport r = t.drain(at(0));
  EXPECT_EQ(r.Samples, 0);
  EXPECT_EQ(r.QueueSamples, 1);
  EXPECT_EQ(r.PlayoutBufferMs, 33);
}

TEST(DeskFrameTiming, SteadyFramesNeedNothing) {
  deskFrameTiming t;
  EXPECT_EQ(feedSteady(t, 60, kDeskNominalFrameUs), 0);
  EXPECT_EQ(t.playoutBufferUs(at(0)), kDeskNominalFrameUs);
  deskTimingReport r = t.drain(at(2 * kDeskNominalFrameUs * 60));
  EXPECT_EQ(r.Samples, 59);
  EXPECT_EQ(r.ArrivalP50, 33);
  EXPECT_EQ(r.CaptureMax, 33);
  EXPECT_EQ(r.QueueMax, 0);
}

TEST(DeskFrameTiming, DelayedFrameRaisesNeedAndPlayoutTarget) {
  deskFrameTiming t;
  feedSteady(t, 10, kDeskNominalFrameUs);
  // The 11th frame arrives 20 ms late: 20 ms queueing, and the jitter
  // window now asks for that much buffer.
  const int64_t cap = 10 * kDeskNominalFrameUs;
  EXPECT_EQ(t.observe(5000000 + cap, at(cap + 20000)), 19);  // the floor drifted up a little
  const int64_t buffer = t.playoutBufferUs(at(cap));
  EXPECT_GT(buffer, kDeskNominalFrameUs + 19000);
  EXPECT_LT(buffer, kDeskNominalFrameUs + 20001);
  // The target is the arrival at the floor delay plus the buffer.
  std::optional<Time> target = t.playoutAt(5000000 + cap, at(cap));
  ASSERT_TRUE(target);
  const int64_t offset = std::chrono::duration_cast<std::chrono::microseconds>(target->Sub(at(cap))).count();
  EXPECT_NEAR(offset, buffer, 50);
}

TEST(DeskFrameTiming, IdleGapIsNotPacedAndClearsNeed) {
  deskFrameTiming t;
  feedSteady(t, 10, kDeskNominalFrameUs);
  const int64_t cap = 9 * kDeskNominalFrameUs;
  t.observe(5000000 + cap + 50000, at(cap + 90000));  // 40 ms late: need ~40 ms
  EXPECT_GT(t.playoutBufferUs(at(0)), kDeskNominalFrameUs + 30000);
  // 500 ms of still screen: capture and arrival gaps both 500 ms.
  t.observe(5000000 + cap + 550000, at(cap + 590000));
  EXPECT_EQ(t.playoutBufferUs(at(0)), kDeskNominalFrameUs);
}

TEST(DeskFrameTiming, CaptureClockRestartResetsFloor) {
  deskFrameTiming t;
  feedSteady(t, 5, kDeskNominalFrameUs);
  // The host's capture clock jumps 1.5 s back: without a new floor this
  // frame would look like 1.5 s of queueing forever after.
  const int64_t now = 5 * kDeskNominalFrameUs;
  EXPECT_EQ(t.observe(5000000 + 4 * kDeskNominalFrameUs - 1500000, at(now)), 0);
  EXPECT_EQ(t.observe(5000000 + 5 * kDeskNominalFrameUs - 1500000, at(now + kDeskNominalFrameUs)), 0);
}

TEST(DeskFrameTiming, UnknownCaptureTimeGivesNoQueueDelay) {
  deskFrameTiming t;
  EXPECT_EQ(t.observe(0, at(0)), -1);
  EXPECT_EQ(t.observe(-5, at(60000)), -1);
  EXPECT_EQ(t.playoutBufferUs(at(0)), -1);
  EXPECT_FALSE(t.playoutAt(0, at(0)));
  EXPECT_FALSE(t.playoutAt(1000, at(0)));  // no floor yet
}

TEST(DeskFrameTiming, InputBoostHoldsNeedInRange) {
  struct Case {
    int64_t lateUs;      // how late the frame after a steady run arrives
    int64_t inputAgoUs;  // user input this long before the check
    int64_t wantNeedUs;
  };
  const Case cases[] = {
      {10000, 1000000, 80000},    // raised to the floor of the boost
      {300000, 1000000, 200000},  // lowered to its ceiling
      {10000, 3000000, 10000},    // boost over after 2.5 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lateUs);
    deskFrameTiming t;
    feedSteady(t, 2, 10 * kDeskNominalFrameUs);  // spacing > frame time: sample = gap - capGap = 0
    // Unknown capture times feed the need straight from the arrival gap.
    const int64_t base = 10 * kDeskNominalFrameUs;
    t.observe(0, at(base + kDeskNominalFrameUs + c.lateUs));
    const int64_t check = base + 4000000;
    t.noteUserInput(at(check - c.inputAgoUs));
    EXPECT_NEAR(t.playoutBufferUs(at(check)), kDeskNominalFrameUs + c.wantNeedUs, 1);
  }
}

TEST(DeskFrameTiming, LateSubmitsGrowRenderAllowance) {
  deskFrameTiming t;
  t.observe(1000, at(0));
  // One frame 300 ms late moves the allowance by 15 ms only.
  t.notePlayout(300000);
  EXPECT_EQ(t.playoutBufferUs(at(0)), kDeskNominalFrameUs + 15000);
  // A moderately late one moves a quarter of the way.
  deskFrameTiming u;
  u.observe(1000, at(0));
  u.notePlayout(40000);
  EXPECT_EQ(u.playoutBufferUs(at(0)), kDeskNominalFrameUs + 10000);
  u.notePlayout(0);
  u.notePlayout(-5);
  u.noteWake(3000);
  u.noteSubmit(2500000);
  deskTimingReport r = u.drain(at(0));
  EXPECT_EQ(r.PlayoutLateCount, 1);
  EXPECT_EQ(r.PlayoutLateMs, 40);
  EXPECT_EQ(r.PlayoutLateP50, 0);
  EXPECT_EQ(r.PlayoutLateSignificant, 1);
  EXPECT_EQ(r.WakeMax, 3);
  EXPECT_EQ(r.SubmitP50, 2);
  EXPECT_EQ(u.report().PlayoutLateMs, 40);
  // The drain emptied the rings.
  r = u.drain(at(0));
  EXPECT_EQ(r.PlayoutLateCount, 0);
  EXPECT_EQ(r.PlayoutLateMs, 0);
}

TEST(DeskFrameTiming, EmptyDrainIsZero) {
  deskFrameTiming t;
  deskTimingReport r = t.drain(at(0));
  EXPECT_EQ(r.Samples, 0);
  EXPECT_EQ(r.PlayoutBufferMs, 0);
  EXPECT_EQ(r.QueueMax, 0);
}

TEST(DeskFrameTiming, PercentilesAndRingBound) {
  deskTimingRing ring;
  EXPECT_EQ(deskPercentilesMs(ring).max, 0);
  ring.push(5000);
  ring.push(1000);
  ring.push(3000);
  deskPercentiles p = deskPercentilesMs(ring);
  EXPECT_EQ(p.p50, 3);
  EXPECT_EQ(p.p95, 3);
  EXPECT_EQ(p.max, 5);
  deskTimingRing full;
  for (int i = 0; i < 121; i++) full.push(i == 0 ? 999000 : 1000);
  EXPECT_EQ(full.size(), kDeskTimingRing);
  EXPECT_EQ(deskPercentilesMs(full).max, 1);  // the oldest was pushed out
}

TEST(DeskFrameTiming, JitterWindowKeepsEightSeconds) {
  std::vector<deskQDepthSample> w;
  w = appendQDepthWindow(std::move(w), at(0), 1);
  w = appendQDepthWindow(std::move(w), at(4000000), 2);
  w = appendQDepthWindow(std::move(w), at(8000000), 3);
  EXPECT_EQ(w.size(), 3u);  // exactly 8 s old stays
  w = appendQDepthWindow(std::move(w), at(8000001), 4);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w.front().depthUs, 2);
}

}  // namespace timing_test
}  // namespace
}  // namespace halvern::bridge
