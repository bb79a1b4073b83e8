#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "halvern/bridge/deskstream_viewer.h"

namespace halvern::bridge {
namespace {
// Named: these tests share unity batches with other desk tests.
namespace decode_queue_test {

deskFrameForDecode frame(uint32_t seq, bool key = false) {
  deskFrameForDecode f;
  f.data = "f" + std::to_string(seq);
  f.frameSeq = seq;
  f.haveSeq = true;
  f.keyframe = key;
  return f;
}

uint32_t dequeueSeq(deskViewerQueue& q, bool* discarding = nullptr) {
  deskDequeued d = q.dequeue();
  EXPECT_TRUE(d.frame);
  if (discarding) *discarding = d.discarding;
  return d.frame ? d.frame->frameSeq : 0;
}

TEST(DeskViewerQueue, OverflowDropsOldestAndStartsDiscard) {
  deskViewerQueue q;
  for (uint32_t i = 1; i <= kDeskDecodeLane; i++) EXPECT_FALSE(q.enqueue(frame(i)));
  EXPECT_FALSE(q.decodeDiscarding());
  EXPECT_TRUE(q.enqueue(frame(121)));
  deskQueueSnapshot s = q.snapshot();
  EXPECT_EQ(s.depth, kDeskDecodeLane);
  EXPECT_EQ(s.dropped, 1u);
  bool discarding = false;
  EXPECT_EQ(dequeueSeq(q, &discarding), 2u);
  EXPECT_TRUE(discarding);
  q.clearDiscard();
  EXPECT_EQ(dequeueSeq(q, &discarding), 3u);
  EXPECT_FALSE(discarding);
}

TEST(DeskViewerQueue, PriorityLaneBypassesAndHoldsFour) {
  deskViewerQueue q;
  EXPECT_FALSE(q.enqueue(frame(1)));
  for (uint32_t i = 10; i < 15; i++) EXPECT_FALSE(q.enqueue(frame(i, true)));
  EXPECT_EQ(q.snapshot().dropped, 0u);  // the pushed-out restart frame is not a drop
  EXPECT_EQ(q.snapshot().depth, 5u);
  for (uint32_t want = 11; want < 15; want++) EXPECT_EQ(dequeueSeq(q), want);
  // Frame 1 is older than restart frame 14: dropped at dequeue; the queue
  // is then empty, so close ends the wait.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
  });
  EXPECT_FALSE(q.dequeue().frame);
  closer.join();
  EXPECT_EQ(q.snapshot().dropped, 1u);
  EXPECT_FALSE(q.enqueue(frame(20)));  // closed: not accepted
  EXPECT_EQ(q.snapshot().depth, 0u);
}

TEST(DeskViewerQueue, FramesOlderThanRestartFrameAreDropped) {
  struct Case {
    uint32_t restart, other;
    bool stale;
  };
  const Case cases[] = {
      {1000, 999, true},
      {1000, 1000, false},
      {1000, 1001, false},
      {4294967295u, 2, false},  // wrapped: 2 is newer
      {2, 4294967295u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    deskViewerQueue q;
    q.enqueue(frame(c.restart, true));
    EXPECT_EQ(q.isStale(frame(c.other)), c.stale);
    EXPECT_FALSE(q.isStale(frame(c.other, true)));
    deskFrameForDecode unknown = frame(c.other);
    unknown.haveSeq = false;
    EXPECT_FALSE(q.isStale(unknown));
    q.enqueue(frame(c.other));
    EXPECT_EQ(q.snapshot().dropped, c.stale ? 1u : 0u);
  }
}

TEST(DeskViewerQueue, DecodeRateSkipsRebuildAndUpdatesEveryTen) {
  deskViewerQueue q;
  q.observeSubmit(std::chrono::milliseconds(500), true);
  for (int i = 0; i < 2; i++) q.observeSubmit(std::chrono::milliseconds(500), false);
  for (int i = 0; i < 9; i++) q.observeSubmit(std::chrono::milliseconds(10), false);
  EXPECT_EQ(q.snapshot().decodeRate, 0);
  q.observeSubmit(std::chrono::milliseconds(10), false);
  EXPECT_DOUBLE_EQ(q.snapshot().decodeRate, 100);
  // After 30 the run restarts; the rate stays until the next tenth.
  for (int i = 0; i < 20; i++) q.observeSubmit(std::chrono::milliseconds(10), false);
  for (int i = 0; i < 9; i++) q.observeSubmit(std::chrono::milliseconds(20), false);
  EXPECT_DOUBLE_EQ(q.snapshot().decodeRate, 100);
  q.observeSubmit(std::chrono::milliseconds(20), false);
  EXPECT_DOUBLE_EQ(q.snapshot().decodeRate, 50);
  q.observeSubmit(std::chrono::milliseconds(20), true);
  EXPECT_EQ(q.snapshot().decodeRate, 0);
}

TEST(DeskViewerQueue, FlushAndDecodeDropStartDiscard) {
  deskViewerQueue q;
  q.enqueue(frame(1));
  q.enqueue(frame(2, true));
  q.flushForResync();
  EXPECT_TRUE(q.decodeDiscarding());
  EXPECT_EQ(q.snapshot().depth, 1u);  // the restart frame stays
  q.clearDiscard();
  q.noteDecodeDrop();
  EXPECT_TRUE(q.decodeDiscarding());
  EXPECT_EQ(q.snapshot().dropped, 1u);
}

TEST(DeskViewerQueue, ReliefIsSpacedAndBudgeted) {
  deskViewerQueue q;
  const Time t0 = Time::Unix(1700000000, 0);
  EXPECT_FALSE(q.needsRelief(t0));  // empty
  for (int i = 0; i < 10; i++) q.observeSubmit(std::chrono::milliseconds(50), false);
  for (int i = 0; i < 3; i++) q.observeSubmit(std::chrono::milliseconds(50), false);
  ASSERT_DOUBLE_EQ(q.snapshot().decodeRate, 20);
  for (uint32_t i = 0; i < 20; i++) q.enqueue(frame(i));
  EXPECT_FALSE(q.needsRelief(t0));  // exactly one second of decoding
  for (uint32_t i = 20; i < 25; i++) q.enqueue(frame(i));
  EXPECT_TRUE(q.needsRelief(t0));
  EXPECT_FALSE(q.needsRelief(t0.Add(9 * kSecond)));
  int granted = 1;
  for (int i = 1; i < 40; i++) granted += q.needsRelief(t0.Add(i * 10 * kSecond)) ? 1 : 0;
  EXPECT_EQ(granted, 20);
}

TEST(DeskViewerQueue, ControlSampleCounters) {
  deskViewerQueue q;
  deskControlSample s = q.controlSample();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.inactive, 1);
  q.noteSubmitted();
  q.enqueue(frame(1));
  q.enqueue(frame(2));
  s = q.controlSample();
  EXPECT_EQ(s.depth, 2u);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.inactive, 0);
  q.dequeue();
  s = q.controlSample();
  EXPECT_EQ(s.idle, 1);
  q.resetIdle();
  EXPECT_EQ(q.controlSample().idle, 1);
}

// The receive task, the decode task and a closer at once: frames come out
// in order, the blocked decode task wakes on close, nothing is left.
TEST(DeskViewerQueue, ProducerConsumerAndClose) {
  deskViewerQueue q;
  std::vector<uint32_t> got;
  std::thread consumer([&] {
    for (;;) {
      deskDequeued d = q.dequeue();
      if (!d.frame) return;
      got.push_back(d.frame->frameSeq);
    }
  });
  std::thread producer([&] {
    for (uint32_t i = 1; i <= 2000; i++) q.enqueue(frame(i));
  });
  producer.join();
  while (q.snapshot().depth > 0) std::this_thread::yield();
  q.close();
  consumer.join();
  ASSERT_FALSE(got.empty());
  for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_EQ(got.size() + q.snapshot().dropped, 2000u);
  EXPECT_EQ(q.snapshot().depth, 0u);
}

TEST(DeskFPSDecide, Table) {
  struct Case {
    const char* name;
    deskControlSample s;
    bool direct;
    int lastAuto;
    deskFPSStep want;
  };
  const Case cases[] = {
      {"direct backlog caps at rate", {3, 45, 0, 0}, true, 60, {false, true, 45}},
      {"deep backlog halves", {50, 45, 0, 0}, true, 60, {false, true, 22}},
      {"relay first tick at ceiling", {0, 45, 1, 0}, false, 0, {false, false, 30}},
      {"idle raise", {0, 45, 4, 0}, true, 40, {false, false, 45}},
      {"idle, too small a raise", {0, 45, 4, 0}, true, 43, {false, false, 0}},
      {"idle, not long enough", {0, 45, 3, 0}, true, 40, {false, false, 0}},
      {"no decode rate", {50, 0, 0, 0}, true, 60, {true, false, 0}},
      {"still screen", {50, 45, 0, 16}, true, 60, {true, false, 0}},
      {"fifteen inactive still steers", {50, 45, 0, 15}, true, 60, {false, true, 22}},
      {"slow decoder floor 1", {5, 1.5, 0, 0}, false, 30, {false, true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deskFPSStep got = deskFPSDecide(c.s, c.direct, c.lastAuto);
    EXPECT_EQ(got.stop, c.want.stop);
    EXPECT_EQ(got.backlog, c.want.backlog);
    EXPECT_EQ(got.cap, c.want.cap);
  }
}

}  // namespace decode_queue_test
}  // namespace
}  // namespace halvern::bridge
