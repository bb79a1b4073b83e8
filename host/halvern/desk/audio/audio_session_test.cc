/*
 * Checks the jitter buffer from outside, through the frames AddMix returns, the loudness it adds
 * and the counters in StatsJSON. Each test submits encoded tone packets at chosen timestamps and
 * mixes 480 frames at a time, so one Mix call moves a playing session by one packet. The limits
 * are tested on both sides, for example 14400 and 14401 samples of gap. Time comes from a fake
 * clock, which the tests advance by hand.
 */
#include "host/halvern/desk/audio/audio_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/halvern/desk/audio/opus_test_util.h"
#include "qvtime/fake_clock.h"

namespace velmora::desk {
namespace {

using audiotest::ToneEncoder;

constexpr uint32_t kF = AudioSession::kPacketFrames;

// One AddMix call's outcome. The area starts at zero, so peak and area show this session's sound
// alone.
struct Block {
  int32_t frames;
  float peak;  // largest magnitude added
  std::vector<float> area;
};

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::unique_ptr<AudioSession> session = AudioSession::New(7, clock, false).value();
  ToneEncoder tone;

  void SubmitAt(uint32_t ts) { session->Submit(tone.Next(), ts); }
  // Submits the packets T, T + 480, ... for `count` packets.
  void SubmitRun(uint32_t from, int count) {
    for (int i = 0; i < count; ++i) SubmitAt(from + static_cast<uint32_t>(i) * kF);
  }
  Block Mix() {
    Block b{0, 0, std::vector<float>(2 * kF)};
    b.frames = session->AddMix(b.area.data(), static_cast<int>(kF));
    for (float v : b.area) b.peak = std::max(b.peak, std::fabs(v));
    return b;
  }
  // Cuts one value out of the stats text; the 3 skips two quotes and the colon. For "sub" found at
  // 1, the value starts at 1 + 3 + 3 = 7. The key must be present.
  std::string Key(const char* key) {
    std::string s = session->StatsJSON();
    auto at = s.find(std::string("\"") + key + "\":");
    auto start = at + std::string(key).size() + 3;
    return s.substr(start, s.find_first_of(",}", start) - start);
  }
  int64_t Stat(const char* key) { return std::stoll(Key(key)); }
};

TEST_F(SessionTest, NewSessionStatsAreZeroInKeyOrder) {
  EXPECT_EQ(session->StatsJSON(),
            R"({"sub":0,"drop":0,"plc":0,"err":0,"realign":0,"depth":0,"lastts":0,"cursor":0})");
  EXPECT_EQ(Mix().frames, 0);
}

TEST_F(SessionTest, PlaysOnceTwoHundredMillisecondsAreBuffered) {
  const uint32_t t = 1000 * kF;
  // Twenty packets reach 19 × 480 = 9120 samples ahead, still short of the 9600 that start
  // playback.
  SubmitRun(t, 20);
  EXPECT_FALSE(session->started());
  EXPECT_EQ(Stat("cursor"), t);
  SubmitAt(t + 9600);  // the 21st packet
  EXPECT_TRUE(session->started());
  EXPECT_EQ(Stat("depth"), 9600);
  EXPECT_EQ(Mix().frames, 480);
  EXPECT_EQ(Stat("cursor"), t + kF);
}

TEST_F(SessionTest, OutOfOrderPacketsPlayInTimestampOrder) {
  const uint32_t t = 0;
  SubmitAt(t);
  // The first packet fixes the cursor at 0, and packet 20 already starts playback; the rest fill
  // the gap before the first Mix.
  for (int i = 20; i >= 1; --i) SubmitAt(t + static_cast<uint32_t>(i) * kF);
  ASSERT_TRUE(session->started());
  for (int i = 0; i < 21; ++i) EXPECT_EQ(Mix().frames, 480);
  EXPECT_EQ(Stat("plc"), 0);
  EXPECT_EQ(Stat("cursor"), 21 * kF);
}

TEST_F(SessionTest, OneLossConcealsOneBlockAndResumesAtFullGain) {
  SubmitRun(0, 21);
  // Packet 22 is 480 samples beyond the missing one, far below the 14400 that would cause a jump,
  // so the loss is concealed.
  SubmitRun(22 * kF, 10);  // packet 21 is lost
  for (int i = 0; i < 21; ++i) Mix();
  Block concealed = Mix();
  EXPECT_EQ(concealed.frames, 480);
  EXPECT_EQ(Stat("plc"), 1);
  Block next = Mix();
  EXPECT_EQ(next.frames, 480);
  EXPECT_GT(next.peak, 0.3f);  // no ramp from a low gain
  EXPECT_EQ(Stat("plc"), 1);
}

TEST_F(SessionTest, LongGapConcealsFadesThenSilenceThenFreshDecoderFadesIn) {
  SubmitRun(0, 21);
  for (int i = 0; i < 21; ++i) Mix();
  for (int i = 0; i < 19; ++i) EXPECT_EQ(Mix().frames, 480);
  EXPECT_EQ(Stat("plc"), 19);
  Block fade = Mix();  // the 20th block without a packet
  EXPECT_EQ(fade.frames, 480);
  EXPECT_EQ(Stat("plc"), 19);
  // The gain is now 0, so blocks count as 480 frames but add nothing, and the cursor keeps moving.
  for (int i = 0; i < 3; ++i) {
    Block silent = Mix();
    EXPECT_EQ(silent.frames, 480);
    EXPECT_EQ(silent.peak, 0.0f);
  }
  EXPECT_EQ(Stat("plc"), 19);
  uint32_t cursor = static_cast<uint32_t>(Stat("cursor"));
  EXPECT_EQ(cursor, (21 + 20 + 3) * kF);
  // The session is still started, so a single packet at the cursor plays at once, without 200 ms
  // of priming.
  SubmitAt(cursor);
  Block back = Mix();
  EXPECT_EQ(back.frames, 480);
  // Fading in from silence: the first frames are quieter than the last.
  float head = 0, tail = 0;
  // Over the first 24 frames the gain climbs to 24/240 = 0.1; from frame 240 on it is full.
  for (int i = 0; i < 24; ++i) head = std::max(head, std::fabs(back.area[2 * i]));
  for (int i = 240; i < 480; ++i) tail = std::max(tail, std::fabs(back.area[2 * i]));
  EXPECT_LT(head, 0.05f);
  EXPECT_GT(tail, 2 * head);
  // At full gain from then on, once the fresh decoder has settled.
  SubmitRun(cursor + kF, 4);
  for (int i = 0; i < 3; ++i) Mix();
  EXPECT_GT(Mix().peak, 0.3f);
  EXPECT_EQ(Stat("err"), 0);
}

TEST_F(SessionTest, GapBeyondThreeHundredMillisecondsRealignsExactlyAtLimitConceals) {
  struct Case {
    uint32_t ahead;
    bool jumps;
  };
  for (Case c : {Case{14401, true}, Case{14400, false}}) {
    SCOPED_TRACE(c.ahead);
    session = AudioSession::New(7, clock, false).value();
    SubmitRun(0, 21);
    for (int i = 0; i < 21; ++i) Mix();
    const uint32_t cursor = 21 * kF;
    // With 14401 the first Mix fades out and the second carries out the jump, returning 0. With
    // 14400 the first Mix conceals.
    SubmitAt(cursor + c.ahead);
    Block first = Mix();
    EXPECT_EQ(first.frames, 480);
    if (c.jumps) {
      EXPECT_EQ(Stat("plc"), 0);  // a fade-out, not a concealment
      EXPECT_EQ(Mix().frames, 0);
      EXPECT_EQ(Stat("realign"), 1);
      EXPECT_EQ(Stat("cursor"), cursor + c.ahead);
      EXPECT_FALSE(session->started());
      EXPECT_EQ(Stat("depth"), 0);  // the buffer was emptied
    } else {
      EXPECT_EQ(Stat("plc"), 1);
      EXPECT_EQ(Stat("realign"), 0);
    }
  }
}

TEST_F(SessionTest, FarBehindPacketReprimesOrIsDropped) {
  SubmitRun(100000, 21);
  for (int i = 0; i < 21; ++i) Mix();
  const uint32_t cursor = static_cast<uint32_t>(Stat("cursor"));
  // Nothing ahead: the session reprimes to the late packet and keeps it.
  SubmitAt(cursor - 48001);
  // The cursor stood at 100000 + 21 × 480 = 110080 with nothing left ahead, so the packet at 62079
  // becomes the new base.
  EXPECT_EQ(Stat("realign"), 1);
  EXPECT_EQ(Stat("cursor"), cursor - 48001);
  EXPECT_EQ(Stat("drop"), 0);
  EXPECT_EQ(Stat("lastts"), cursor - kF);  // lastts only grows

  // With a packet ahead, a packet that far behind is dropped.
  session = AudioSession::New(7, clock, false).value();
  SubmitRun(100000, 21);
  // Five blocks played leave packets ahead of the cursor at 102400, which is what turns the same
  // lateness into a drop.
  for (int i = 0; i < 5; ++i) Mix();
  const uint32_t c2 = static_cast<uint32_t>(Stat("cursor"));
  SubmitAt(c2 - 48001);
  EXPECT_EQ(Stat("drop"), 1);
  EXPECT_EQ(Stat("realign"), 0);
  SubmitAt(c2 - 48000);  // at most 1 s behind: stored, never played
  EXPECT_EQ(Stat("drop"), 1);
}

TEST_F(SessionTest, TimestampsKeepTheirOrderAcrossTheWrap) {
  // This is 2^32 - 4800: ten packets lie before the wrap, the eleventh is at 0 and the last at
  // 4800.
  const uint32_t t = 0xFFFFFFFFu - 10 * kF + 1;
  SubmitRun(t, 21);  // runs past 2^32
  ASSERT_TRUE(session->started());
  EXPECT_EQ(Stat("depth"), 9600);
  EXPECT_EQ(Stat("lastts"), static_cast<uint32_t>(t + 20 * kF));
  for (int i = 0; i < 21; ++i) EXPECT_EQ(Mix().frames, 480);
  EXPECT_EQ(Stat("plc"), 0);
  EXPECT_EQ(Stat("cursor"), static_cast<uint32_t>(t + 21 * kF));
}

TEST_F(SessionTest, FarAheadPacketsDropOnceThenStoreForATenthOfASecond) {
  SubmitRun(0, 21);
  // Nothing is mixed in this test, so the cursor stays at 0 and each of the four packets is over
  // the limit of 96001.
  const uint32_t far = 96001 + 480;
  SubmitAt(far);
  EXPECT_EQ(Stat("drop"), 1);
  SubmitAt(far + kF);  // within 0.1 s of the drop: stored
  EXPECT_EQ(Stat("drop"), 1);
  clock->Advance(99 * halvern::kMillisecond);
  SubmitAt(far + 2 * kF);
  EXPECT_EQ(Stat("drop"), 1);
  // Now 101 ms have passed since the drop, so the window is over and the next far packet is
  // dropped.
  clock->Advance(2 * halvern::kMillisecond);
  SubmitAt(far + 3 * kF);
  EXPECT_EQ(Stat("drop"), 2);
  // Dropped packets count as submitted too: 21 + 4.
  EXPECT_EQ(Stat("sub"), 25);
}

TEST_F(SessionTest, UndecodablePacketCountsAnErrorAndMovesTheCursor) {
  // The decoder refuses these bytes. They sit at the cursor, and the 20 packets after them reach
  // 9600, so the first Mix meets the junk: it adds nothing but still moves on by 480.
  std::vector<uint8_t> junk(3, 0xFF);
  session->Submit(junk, 0);
  SubmitRun(kF, 20);
  ASSERT_TRUE(session->started());
  Block b = Mix();
  EXPECT_EQ(b.frames, 480);
  EXPECT_EQ(b.peak, 0.0f);
  EXPECT_EQ(Stat("err"), 1);
  EXPECT_EQ(Stat("cursor"), kF);
}

}  // namespace
}  // namespace velmora::desk
