/*
 * Exercises the repair buffers, acknowledgement order, recovery timing and request parsing with
 * explicit times, so no test sleeps or reads a clock. Cases sit on the edges: number wraps, the
 * exact 30 ms, 1.5 s and 2 s limits, and 64 against 65 missing packets. Within a test the steps
 * build on the same object, so reordering them changes what later lines check.
 */
#include "halvern/bridge/deskstream_repair.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace halvern::bridge {
namespace {

// Must not be the epoch: the recovery state reads 0 nanoseconds as no time recorded.
const Time kRepairStart = Time::Unix(1700000000, 0);

// The ring orders packets by header.seq alone; the payload is just the low byte of the number.
rtp::Packet ReorderPkt(uint16_t seq) {
  rtp::Packet p;
  p.header.seq = rtp::RtpSeq{seq};
  p.payload = {uint8_t(seq)};
  return p;
}

TEST(DeskRetransmitBuffer, AgesOutAndIsOverwritten) {
  deskRetransmitBuffer b;
  const std::vector<uint8_t> pkt(1124, 7), small = {1, 2, 3};
  b.store(10, pkt, kRepairStart);
  b.store(11, pkt, kRepairStart);
  // 2059 falls into slot 11 and replaces packet 11, while packet 10 keeps its own slot.
  b.store(uint16_t(11 + 2048), small, kRepairStart);
  deskRetransmitBuffer::Miss why;
  // Exactly 1,500 ms is still young enough, since the limit is exceeded only beyond it.
  auto got = b.get(10, kRepairStart.Add(1500 * kMillisecond), &why);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, pkt);
  EXPECT_FALSE(b.get(10, kRepairStart.Add(1600 * kMillisecond), &why).has_value());
  EXPECT_STREQ(deskMissReason(why), "aged_out");
  EXPECT_FALSE(b.get(11, kRepairStart, &why).has_value());
  EXPECT_STREQ(deskMissReason(why), "overwritten");
  EXPECT_FALSE(b.get(12, kRepairStart, &why).has_value()) << "never stored";
  EXPECT_EQ(*b.get(uint16_t(11 + 2048), kRepairStart, &why), small) << "a shorter packet shrinks the slot's buffer";
}

TEST(DeskReorderBuffer, InsertRows) {
  deskReorderBuffer b;
  ASSERT_TRUE(b.insert(ReorderPkt(10)).inserted);
  // 300 is 290 ahead of the head at 10, past the 256 slots. It is not stored, so the count below
  // stays 1.
  EXPECT_TRUE(b.insert(ReorderPkt(300)).resetNeeded);
  EXPECT_FALSE(b.insert(ReorderPkt(9)).inserted) << "before next";
  EXPECT_FALSE(b.insert(ReorderPkt(10)).inserted) << "duplicate";
  EXPECT_EQ(b.count(), 1u);
  ASSERT_TRUE(b.pop().has_value());
  // The slot is empty again after the pop, so it is the head, now 11, that turns this packet away.
  EXPECT_FALSE(b.insert(ReorderPkt(10)).inserted) << "late after it was handed on";
  EXPECT_EQ(b.next(), 11);
}

TEST(DeskReorderBuffer, MissingAcrossTheWrapAndRenackAfter30ms) {
  deskReorderBuffer b;
  b.insert(ReorderPkt(65534));
  b.insert(ReorderPkt(2));  // 65535, 0 and 1 missing
  bool give_up;
  EXPECT_EQ(b.missing(kRepairStart, &give_up), (std::vector<uint16_t>{65535, 0, 1}));
  EXPECT_FALSE(give_up);
  EXPECT_TRUE(b.missing(kRepairStart.Add(20 * kMillisecond), &give_up).empty()) << "asked 20 ms ago";
  EXPECT_TRUE(b.insert(ReorderPkt(0)).repaired);
  // At exactly 30 ms the numbers are due again; 0 has arrived in between and drops out.
  EXPECT_EQ(b.missing(kRepairStart.Add(30 * kMillisecond), &give_up), (std::vector<uint16_t>{65535, 1}));

  // Takes 65534, which leaves the missing 65535 at the head for the stall checks.
  ASSERT_TRUE(b.pop().has_value());
  bool head_missing;
  // The first call for a head only starts the clock, so the 40 ms below count from here.
  EXPECT_EQ(b.stalled(kRepairStart, &head_missing), Duration::zero());
  EXPECT_TRUE(head_missing);
  EXPECT_EQ(b.stalled(kRepairStart.Add(40 * kMillisecond), &head_missing), 40 * kMillisecond);
  EXPECT_EQ(b.skipGap(), 1) << "65535";
  EXPECT_EQ(b.pop()->header.seq, rtp::RtpSeq{0});
  // Skips 1 and stops at the buffered 2.
  EXPECT_EQ(b.skipGap(), 1);
  EXPECT_EQ(b.pop()->header.seq, rtp::RtpSeq{2});
  // The last packet is gone, so the absent head 3 does not count as missing.
  EXPECT_EQ(b.stalled(kRepairStart, &head_missing), Duration::zero());
  EXPECT_FALSE(head_missing) << "empty";
}

TEST(DeskReorderBuffer, GivesUpBeyond64Missing) {
  deskReorderBuffer b;
  b.insert(ReorderPkt(100));
  // 101 to 164 are missing, exactly the 64 allowed.
  b.insert(ReorderPkt(100 + 65));  // 64 missing in between
  bool give_up;
  EXPECT_EQ(b.missing(kRepairStart, &give_up).size(), 64u);
  EXPECT_FALSE(give_up);
  b.insert(ReorderPkt(100 + 67));  // 166 missing as well: 65
  // A second later all the earlier requests are due again, so the empty list comes from giving up
  // and not from the 30 ms pause.
  EXPECT_TRUE(b.missing(kRepairStart.Add(kSecond), &give_up).empty());
  EXPECT_TRUE(give_up);
}

TEST(DeskAcks, NewerOnlyAcrossTheWrapAndTheOldestOfAll) {
  deskAckState a;
  a.note(0xFFFFFFF0u);
  // 5 - 0xFFFFFFF0 wraps to 21, a step forward.
  a.note(5);  // after the wrap
  EXPECT_EQ(a.ackedFrameSeq, 5u);
  a.note(0xFFFFFFF8u);  // older
  EXPECT_EQ(a.ackedFrameSeq, 5u);

  EXPECT_EQ(deskOldestAcked({}), std::nullopt);
  EXPECT_EQ(deskOldestAcked({7, std::nullopt}), std::nullopt) << "one session never acknowledged";
  EXPECT_EQ(deskOldestAcked({7, 3, 9}), 3u);
  // Across the wrap 0xFFFFFFFE lies 4 behind the newest, 2, although it is the largest as a plain
  // number.
  EXPECT_EQ(deskOldestAcked({2, 0xFFFFFFFEu, 1}), 0xFFFFFFFEu);
}

TEST(DeskRecovery, RequestsDuringJoinSoonAfterAKeyFrameOrWhileWaitingAreIgnored) {
  deskRecoveryState r;
  // joinHeld starts out true, so a new state refuses until the hold is lifted.
  EXPECT_FALSE(r.acceptRequest(kRepairStart)) << "join hold";
  EXPECT_FALSE(r.acceptRequest(kRepairStart));
  r.joinHeld = false;
  r.recoveryWritten(kRepairStart);
  EXPECT_FALSE(r.acceptRequest(kRepairStart.Add(kSecond))) << "1 s after a key frame";
  // The spacing ends at exactly 2 s. Taking this request starts the wait that the gate checks
  // below measure from.
  EXPECT_TRUE(r.acceptRequest(kRepairStart.Add(2 * kSecond)));
  EXPECT_FALSE(r.acceptRequest(kRepairStart.Add(3 * kSecond))) << "one is awaited";

  const Time asked = kRepairStart.Add(2 * kSecond);
  EXPECT_EQ(r.gate(asked, false, false), deskRecoveryState::Gate::kSend) << "only TCP holds frames back";
  EXPECT_EQ(r.gate(asked.Add(kSecond), false, true), deskRecoveryState::Gate::kDrop);
  EXPECT_EQ(r.gate(asked.Add(kSecond), true, true), deskRecoveryState::Gate::kSend);
  // One millisecond past the 3 s limit. This call also ends the wait, which is why the next one
  // gets kSend.
  EXPECT_EQ(r.gate(asked.Add(3 * kSecond + kMillisecond), false, true), deskRecoveryState::Gate::kResume);
  EXPECT_EQ(r.gate(asked.Add(4 * kSecond), false, true), deskRecoveryState::Gate::kSend);
}

// The viewer asks once; a request within the spacing is served after it,
// unless a recovery frame written since answers it.
TEST(DeskRecovery, ARequestWithinTheSpacingIsServedAfterIt) {
  deskRecoveryState r;
  r.joinHeld = false;
  r.recoveryWritten(kRepairStart);
  EXPECT_FALSE(r.takeDeferred(kRepairStart.Add(3 * kSecond))) << "nothing was asked";
  // Refused 300 ms after the recovery frame, but remembered; the calls below live off this.
  EXPECT_FALSE(r.acceptRequest(kRepairStart.Add(300 * kMillisecond)));
  EXPECT_FALSE(r.takeDeferred(kRepairStart.Add(kSecond))) << "still within the spacing";
  EXPECT_TRUE(r.takeDeferred(kRepairStart.Add(2 * kSecond)));
  EXPECT_TRUE(r.awaitingRecovery);
  EXPECT_FALSE(r.takeDeferred(kRepairStart.Add(3 * kSecond))) << "served once";

  r.recoveryWritten(kRepairStart.Add(4 * kSecond));
  // Deferred again, 1 s after the frame at 4 s; the frame written next clears it.
  EXPECT_FALSE(r.acceptRequest(kRepairStart.Add(5 * kSecond)));
  r.recoveryWritten(kRepairStart.Add(5 * kSecond + kMillisecond));
  // The spacing is long over by 8 s, so only the cleared request can make this false.
  EXPECT_FALSE(r.takeDeferred(kRepairStart.Add(8 * kSecond))) << "a later recovery frame answered it";
}

TEST(DeskNack, KeepsTheFirst64) {
  std::string line = R"({"t":"ctl.nack","seqs":[)";
  // Numbers run from 65500 to 65535 and on from 0. The first 36 entries lie before the wrap, so
  // the 64th is 27.
  for (int i = 0; i < 100; ++i) line += (i ? "," : "") + std::to_string(65500 + i > 65535 ? i - 36 : 65500 + i);
  line += "]}";
  Result<std::vector<uint16_t>> s = parseDeskNack(line);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_EQ(s->size(), 64u);
  EXPECT_EQ(s->front(), 65500);
  EXPECT_EQ(s->back(), 27);
  // 70000 does not fit 16 bits and must fail the parse rather than wrap to another packet's
  // number.
  EXPECT_FALSE(parseDeskNack(R"({"t":"ctl.nack","seqs":[70000]})").ok());
}

}  // namespace
}  // namespace halvern::bridge
