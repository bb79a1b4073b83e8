/*
 * Tests the sink by calling Render and DiagTick directly, with its diagnostic thread off and an
 * output that never pulls. Packets, pulls and ticks therefore happen in the order a test writes
 * them, and counters can be compared exactly. Two tests check the speed steering and the ring on
 * their own. The last one replaces the global operator new for the whole program to show that
 * pulls make no allocation.
 */
#include "host/halvern/desk/audio/audio_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/halvern/desk/audio/audio_error.h"
#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/audio/opus_test_util.h"
#include "host/testing/temp_dir.h"

namespace velmora::desk {
namespace {

using audiotest::ToneEncoder;

// An output the test pulls itself: Start only records that it ran.
class ManualOutput : public AudioOutput {
 public:
  // The default error is empty, which counts as success; a test passes a real one to make the
  // engine start fail.
  explicit ManualOutput(halvern::Error fail = {}) : fail_(std::move(fail)) {}
  halvern::Error Start(RenderFn) override { return fail_; }
  void Stop() override {}

 private:
  halvern::Error fail_;
};

// Both channels of one pull. The peak is the largest absolute sample of either, or 0 for an empty
// pull.
struct Pull {
  std::vector<float> left, right;
  float peak() const {
    float p = 0;
    for (size_t i = 0; i < left.size(); ++i) p = std::max({p, std::fabs(left[i]), std::fabs(right[i])});
    return p;
  }
};

class SinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeskAudioSink> MakeSink(bool dump = false, std::string dir = "") {
    DeskAudioSink::Options o;
    o.output = std::make_unique<ManualOutput>();
    o.dump = dump;
    o.dump_dir = std::move(dir);
    // With the thread on, a tick could run in the middle of a test and take the finished dump.
    o.diag_thread = false;
    return std::make_unique<DeskAudioSink>(std::move(o));
  }
  static Pull PullFrames(DeskAudioSink& sink, int frames) {
    Pull p{std::vector<float>(frames), std::vector<float>(frames)};
    sink.Render(p.left.data(), p.right.data(), frames);
    return p;
  }
  // Enough packets of session `id` for it to play (and then some).
  static void Feed(DeskAudioSink& sink, int32_t id, ToneEncoder& tone, int packets, uint32_t from = 0) {
    // Timestamps step by 480, 10 ms at 48 kHz, and begin at `from` on each call, while the encoder
    // carries its own state on between calls.
    for (int i = 0; i < packets; ++i)
      sink.SubmitAudio(id, tone.Next(), 0, static_cast<int32_t>(from + static_cast<uint32_t>(i) * 480));
  }
  static std::string Cfg(int32_t id) { return "{\"sessionId\":" + std::to_string(id) + "}"; }
};

TEST_F(SinkTest, PullWithNothingStartedIsSilentAndResetsTheRing) {
  auto sink = MakeSink();
  ToneEncoder tone;
  Feed(*sink, 1, tone, 40);
  PullFrames(*sink, 480);
  // Frames must be left over here, or the reset checked below would prove nothing.
  ASSERT_GT(sink->ring().available(), 0);
  sink->Stop();
  Pull p = PullFrames(*sink, 480);
  EXPECT_EQ(p.peak(), 0.0f);
  EXPECT_EQ(sink->ring().available(), 0);
  EXPECT_EQ(sink->resample_step(), 1.0);
  // Only the second pull counts: the first delivered all of its 480 frames.
  EXPECT_EQ(sink->render_counters().silent_pulls, 1);
}

TEST_F(SinkTest, PullOverTheCapMixesAtMost8192Frames) {
  auto sink = MakeSink();
  ToneEncoder tone;
  Feed(*sink, 1, tone, 60);
  Pull p = PullFrames(*sink, 9000);
  EXPECT_EQ(sink->render_counters().frames_out, 8192);
  EXPECT_GT(*std::max_element(p.left.begin(), p.left.begin() + 8192), 0.1f);
  // The pull is cut to 8192 frames, and the remaining 808 of the caller's buffer must still be
  // written, as zeros.
  for (int i = 8192; i < 9000; ++i) ASSERT_EQ(p.left[i], 0.0f) << i;
}

// The values fit a target of 1 + (depth - 5760) / 480000, capped at 1.02, with one percent of the
// gap taken per call. A depth of 9600 is 3840 over, so the target is 1.008 and the step 1.00008.
// For 48000 the target would be 1.088 and is capped. Depth 0 is apart: the step stays at 1.0,
// where the formula would ask for 0.988.
TEST(SteerResampleStep, MovesOnePercentTowardsTheDepthTarget) {
  struct Case {
    int32_t depth;
    double step;
  } cases[] = {{9600, 1.00008}, {2400, 1 + 0.01 * (0.993 - 1)}, {48000, 1 + 0.01 * 0.02}, {0, 1.0}};
  for (auto c : cases) EXPECT_NEAR(SteerResampleStep(1.0, c.depth), c.step, 1e-12) << c.depth;
}

TEST_F(SinkTest, RenderSteersByTheLastDepth) {
  auto sink = MakeSink();
  sink->set_depth_for_test(9600);
  // Render reads the planted depth before it overwrites it. The pull finds no session, but the
  // ring is empty too, so the step is not set back to 1.0.
  PullFrames(*sink, 480);
  EXPECT_NEAR(sink->resample_step(), 1.00008, 1e-12);
}

TEST_F(SinkTest, TwoLoudSessionsClampToOne) {
  auto sink = MakeSink();
  // Equal arguments make the two tones line up, so their sum passes full scale and the limit shows
  // as a peak of exactly 1.0.
  ToneEncoder a(0.95, 200), b(0.95, 200);
  Feed(*sink, 1, a, 40);
  Feed(*sink, 2, b, 40);
  float peak = 0;
  for (int i = 0; i < 10; ++i) peak = std::max(peak, PullFrames(*sink, 480).peak());
  EXPECT_EQ(peak, 1.0f);
}

TEST_F(SinkTest, NinthSessionIsRefusedAndItsPacketsDropped) {
  auto sink = MakeSink();
  for (int32_t id = 1; id <= 8; ++id) ASSERT_FALSE(sink->Start(Cfg(id))) << id;
  auto err = sink->Start(Cfg(9));
  EXPECT_EQ(AudioErrorCode(err), 3);
  EXPECT_EQ(err.Message(), "too many concurrent audio sessions");
  ToneEncoder tone;
  Feed(*sink, 9, tone, 3);
  EXPECT_EQ(sink->Stats(9), "");
  // Restarting a number that has a slot replaces its session.
  Feed(*sink, 3, tone, 3);
  EXPECT_NE(sink->Stats(3).find("\"sub\":3"), std::string::npos);
  ASSERT_FALSE(sink->Start(Cfg(3)));
  // The count falling from 3 to 0 shows a new session in the slot, not the old one carried on.
  EXPECT_NE(sink->Stats(3).find("\"sub\":0"), std::string::npos);
  sink->CloseSession(3);
  EXPECT_EQ(sink->Stats(3), "");
}

TEST_F(SinkTest, StartErrors) {
  auto sink = MakeSink();
  // In turn: two texts that do not parse, a missing key, a negative number, a string, and a number
  // too large for int32_t.
  for (const char* cfg : {"", "x", "{}", R"({"sessionId":-1})", R"({"sessionId":"1"})", R"({"sessionId":4294967296})"}) {
    auto err = sink->Start(cfg);
    EXPECT_EQ(AudioErrorCode(err), 1) << cfg;
    EXPECT_EQ(err.Message(), std::string("missing sessionId: ") + cfg);
  }
  DeskAudioSink::Options o;
  o.output = std::make_unique<ManualOutput>(halvern::Error::New("no server"));
  o.diag_thread = false;
  DeskAudioSink failing(std::move(o));
  auto err = failing.Start(Cfg(1));
  EXPECT_EQ(AudioErrorCode(err), 4);
  // The output's own error text, "no server", does not reach the caller.
  EXPECT_EQ(err.Message(), "audio engine failed to start");
}

TEST_F(SinkTest, PacketWithoutStartMakesItsSlot) {
  auto sink = MakeSink();
  ToneEncoder tone;
  Feed(*sink, 42, tone, 1, 4800);
  // Both lastts and cursor take the first packet's timestamp, so a stream need not begin at 0.
  EXPECT_EQ(sink->Stats(42), R"({"sub":1,"drop":0,"plc":0,"err":0,"realign":0,"depth":0,"lastts":4800,"cursor":4800})");
  sink->SubmitAudio(42, {}, 0, 0);  // empty: ignored
  EXPECT_NE(sink->Stats(42).find("\"sub\":1"), std::string::npos);
}

TEST(MixRing, AppendOverflowDropsTheOldest) {
  MixRing ring;
  std::vector<float> block(2 * 5000);
  for (int i = 0; i < 9; ++i) ring.Append(block.data(), 5000);
  ring.Append(block.data(), 2800);
  // Nine blocks of 5000 and one of 2800 leave room for 200 frames. The next 480 overshoot by 280,
  // so the 280 oldest go and the read index moves there.
  ASSERT_EQ(ring.available(), 47800);
  ring.Append(block.data(), 480);
  EXPECT_EQ(ring.available(), 48000);
  EXPECT_EQ(ring.read_index(), 280);
}

TEST_F(SinkTest, DumpsOnlyWithTheKnob) {
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump);
    hosttest::TempDir dir("audio-dump");
    auto sink = MakeSink(dump, dir.path().string());
    ToneEncoder tone;
    Feed(*sink, 1, tone, 250);
    // 230 pulls give 110400 frames, well past the 48000 that complete the output dump; one tick
    // then writes the files.
    for (int i = 0; i < 230; ++i) PullFrames(*sink, 480);
    sink->DiagTick();
    EXPECT_EQ(std::filesystem::exists(dir / "audio-out.pcm"), dump);
    EXPECT_EQ(std::filesystem::exists(dir / "audio-raw.pcm"), dump);
    if (dump) {
      EXPECT_EQ(std::filesystem::file_size(dir / "audio-out.pcm"), 96000 * sizeof(float));
    }
  }
}

}  // namespace
}  // namespace velmora::desk

// Counts every allocation of the process, so a test can show a stretch of
// code makes none.
namespace {
std::atomic<int64_t> g_allocations{0};
}
// The default array form calls this one, so it is counted too. A request for zero bytes must still
// return a non-null pointer, hence the 1.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory here comes from malloc, so both forms of delete must be replaced along with new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velmora::desk {
namespace {

TEST_F(SinkTest, RenderPathDoesNotAllocate) {
  auto sink = MakeSink();
  std::vector<ToneEncoder> tones(8);
  std::vector<std::vector<std::vector<uint8_t>>> packets(8);
  for (int s = 0; s < 8; ++s)
    for (int i = 0; i < 2200; ++i) packets[s].push_back(tones[s].Next());
  Pull p{std::vector<float>(480), std::vector<float>(480)};
  int64_t during = 0;
  int64_t seq = 0;  // packets sent or skipped so far
  for (int pull = 0; pull < 10000; ++pull) {
    // Packets arrive between pulls (submits may allocate; pulls may not).
    // Every 500th pull skips 40 packets, so sessions conceal, fade out and
    // realign; the timestamps wrap past 2^32 on the way.
    if (pull % 500 == 499) seq += 40;
    // Keeps 25 packets ahead of the pulls. At pull 499, seq jumps from 523 to 563, so nothing is
    // sent until pull 539 and packets 523 to 562 never arrive.
    for (; seq < pull + 25; ++seq) {
      // The start lies 1048576 below 2^32, so the timestamp wraps at packet 2185.
      auto ts = static_cast<int32_t>(static_cast<uint32_t>(0xFFF00000u + static_cast<uint64_t>(seq) * 480));
      for (int s = 0; s < 8; ++s) sink->SubmitAudio(s + 1, packets[s][seq % 2200], 0, ts);
    }
    // Read right around Render and with no other sink thread running, so the difference belongs to
    // the pull alone.
    int64_t before = g_allocations.load();
    sink->Render(p.left.data(), p.right.data(), 480);
    during += g_allocations.load() - before;
  }
  EXPECT_EQ(during, 0);
  EXPECT_GT(g_allocations.load(), 10000);  // the counter does count: submits copy
  EXPECT_GT(sink->render_counters().frames_out, 0);
}

}  // namespace
}  // namespace velmora::desk
