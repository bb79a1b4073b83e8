/*
 * Runs DeskCapturer, the C function table over it and CursorSampler against a fake screen whose
 * contents, damage and pointer the test sets by hand. Most tests use Rig: Run steps a plain number
 * as the clock and calls Tick, and the frames it causes are collected as parsed metadata. The fake
 * screens hold only a pointer to their FakeDisplayState, so a test can change the display under a
 * capture that has already started. One test uses the capturer's own threads and real time
 * instead, and waits on a condition variable.
 */
#include "host/halvern/desk/capture/desk_capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "host/halvern/desk/capture/capi_capturer.h"
#include "host/halvern/desk/capture/pointer_shape.h"

namespace velmora::desk {
namespace {

using nlohmann::json;

// A display that changes only when told to.
struct FakeDisplayState {
  // The second monitor starts at x = 64, where the first ends, and it alone is primary, so "first
  // in the list" and "primary" can be told apart.
  std::vector<Monitor> monitors = {{{11, "A", 64, 48, false}, 0, 0}, {{22, "B", 128, 64, true}, 64, 0}};
  // Unset means the screen can't tell what changed; 0 means it can and nothing did.
  std::optional<int> dirty = 0;
  // Sized for the larger monitor, 128 * 64 * 4 = 32768 bytes; the 64x48 one reads only the first
  // 12288.
  std::vector<uint8_t> pixels = std::vector<uint8_t>(128 * 64 * 4, 0x40);
  PointerImage pointer;
  std::pair<double, double> position{0, 0};
  int grabs = 0;
  // A grab that takes time on the capturer's clock.
  double* clock = nullptr;
  double grab_seconds = 0;
};

class FakeScreen : public Screen {
 public:
  explicit FakeScreen(FakeDisplayState* s) : s_(s) {}
  std::vector<Monitor> Monitors() override { return s_->monitors; }
  // Hands out the count once: 3 is returned as 3 and then reads as 0, while an unset value stays
  // unset.
  std::optional<int> TakeDirty(const Monitor&) override { return std::exchange(s_->dirty, s_->dirty ? 0 : s_->dirty); }
  halvern::Result<BgrxImage> Grab(const Monitor& m) override {
    ++s_->grabs;
    // Moves the clock during the grab, so a time read before it differs from one read after.
    if (s_->clock) *s_->clock += s_->grab_seconds;
    // Rows are packed without padding, and the image points into the shared state's pixels.
    return BgrxImage{s_->pixels.data(), m.info.width * 4, m.info.width, m.info.height};
  }
  std::optional<std::pair<double, double>> PointerPosition() override { return s_->position; }
  std::optional<PointerImage> Pointer() override { return s_->pointer; }
  bool Healthy() override { return true; }

 private:
  FakeDisplayState* s_;
};

// The callbacks, the clock and the opener all capture this, so a Rig must stay where it was built.
// The capturer is declared after the display and the vectors, and is therefore destroyed before
// them.
struct Rig {
  FakeDisplayState display;
  std::vector<json> frames;
  std::vector<std::pair<double, double>> origins;
  std::unique_ptr<DeskCapturer> capturer;
  double now = 100;

  Rig() {
    CapturerCallbacks cb;
    cb.on_frame = [this](std::span<const uint8_t> data, const std::string& meta) {
      EXPECT_FALSE(data.empty());
      frames.push_back(json::parse(meta));
    };
    cb.on_capture_origin = [this](double x, double y) { origins.emplace_back(x, y); };
    // The final false turns the capturer's threads off, leaving the test to drive it through Tick.
    capturer = std::make_unique<DeskCapturer>(
        CapturerOptions{[this]() -> halvern::Result<std::unique_ptr<Screen>> {
                          return std::unique_ptr<Screen>(std::make_unique<FakeScreen>(&display));
                        },
                        [this] { return now; }, false},
        std::move(cb));
  }
  // Ticks at 60 Hz for the given seconds.
  void Run(double seconds) {
    // The time carries over between calls, so a second Run goes on where the first ended. Tick's
    // argument and the capturer's clock read the same variable and agree.
    for (double end = now + seconds; now < end; now += 1.0 / 60) capturer->Tick(now);
  }
};

TEST(DeskCapturer, StartPicksTheDisplayAndReportsInfo) {
  Rig r;
  auto info = r.capturer->Start(R"({"DisplayID":22})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  json doc = json::parse(*info);
  // Pins the number of keys, so one added to or dropped from the info fails here.
  EXPECT_EQ(doc.size(), 10u);
  EXPECT_EQ(doc["CaptureSource"], "x11");
  EXPECT_EQ(doc["DisplayID"], 22);
  EXPECT_EQ(doc["Width"], 128);
  EXPECT_EQ(doc["Height"], 64);
  EXPECT_EQ(doc["EncodeCodecs"], json::array({"h264"}));
  EXPECT_EQ(r.origins.back(), std::make_pair(64.0, 0.0));
  r.capturer->Stop();
  // An unknown ID falls back to 11, the first monitor listed, although 22 is the primary one.
  EXPECT_EQ(json::parse(*r.capturer->Start(R"({"DisplayID":999})"))["DisplayID"], 11);
  json list = json::parse(r.capturer->ListDisplays());
  ASSERT_EQ(list.size(), 2u);
  // Each flag converts to 0 or 1, so a sum of 1 means exactly one display is primary.
  EXPECT_EQ(int(list[0]["primary"]) + int(list[1]["primary"]), 1);
}

TEST(DeskCapturer, IdleOperations) {
  Rig r;
  r.capturer->Stop();
  EXPECT_EQ(r.origins.back(), std::make_pair(0.0, 0.0));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  // With no capture running the bitrate is accepted but not kept.
  EXPECT_FALSE(r.capturer->SetBitrate(1000000));
  EXPECT_EQ(r.capturer->SnapshotForTest().bitrate, 0);
  EXPECT_FALSE(r.capturer->SetCodec(std::nullopt));
  EXPECT_EQ(CaptureErrorCode(r.capturer->SetCodec("hevc")), 5);
  // A resolution needs a running capture; a frame rate, set next, is kept while idle and raised
  // from 0 to 1.
  EXPECT_EQ(CaptureErrorCode(r.capturer->SetResolution(640, 480, 30)), 4);
  r.capturer->SetFrameRate(0);
  EXPECT_EQ(r.capturer->SnapshotForTest().max_fps, 1);
}

TEST(DeskCapturer, StillScreenSendsOneFrameASecond) {
  Rig r;
  ASSERT_TRUE(r.capturer->Start("").ok());
  // The fake reports 3 once and 0 from then on, which gives one changed frame followed by a still
  // screen.
  r.display.dirty = 3;
  r.Run(3.0);
  // The first (changed) frame, then one a second with nothing changed.
  ASSERT_GE(r.frames.size(), 3u);
  ASSERT_LE(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[0]["d"].size(), 3u);
  EXPECT_TRUE(r.frames[0]["k"]);
  EXPECT_EQ(r.frames[0]["n"], 1);
  // Known to be unchanged is an empty list; the key is left out only when damage is unknown.
  EXPECT_EQ(r.frames[1]["d"], json::array());
  EXPECT_EQ(r.frames[1]["n"], 2);
}

TEST(DeskCapturer, WithoutDamageEveryPacedFrameGoesWithoutD) {
  Rig r;
  r.display.dirty.reset();
  ASSERT_TRUE(r.capturer->Start(R"({"MaxFPS":10})").ok());
  r.Run(1.0);
  // Ten frames are due in one second at 10 fps, with one either way for the rounding to 60 Hz
  // ticks.
  EXPECT_GE(r.frames.size(), 9u);
  EXPECT_LE(r.frames.size(), 11u);
  for (const auto& f : r.frames) EXPECT_FALSE(f.contains("d"));
}

// With its threads the capturer converts on one and encodes on another:
// the frames still come one at a time, in order, and none after Stop.
TEST(DeskCapturer, ThreadedFramesComeInOrderAndEndWithStop) {
  // The capturer's callbacks refer to these locals, so they are declared first and outlive it.
  FakeDisplayState display;
  // With damage unknown every paced frame is sent. A still screen sends about one a second, and 30
  // of those would overrun the 10 second guard.
  display.dirty.reset();
  halvern::Mutex mu;
  halvern::CondVar arrived;
  std::vector<int64_t> seqs;
  int in_callback = 0, overlapped = 0;
  CapturerCallbacks cb;
  cb.on_frame = [&](std::span<const uint8_t>, const std::string& meta) {
    halvern::MutexLock l(mu);
    overlapped += in_callback++ > 0;
    seqs.push_back(json::parse(meta)["n"].get<int64_t>());
    in_callback--;
    arrived.SignalAll();
  };
  DeskCapturer capturer(CapturerOptions{[&]() -> halvern::Result<std::unique_ptr<Screen>> {
                                          return std::unique_ptr<Screen>(std::make_unique<FakeScreen>(&display));
                                        }},
                        std::move(cb));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(capturer.Start(R"({"MaxFPS":60})").ok());
    auto start = std::chrono::steady_clock::now();
    // 30 frames take half a second at 60 fps; the bound only stops a hang.
    auto guard = start + std::chrono::seconds(10);
    {
      halvern::MutexLock l(mu);
      while (seqs.size() < 30 && arrived.WaitUntil(mu, guard)) {
      }
    }
    std::printf("30 frames in %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Called with mu released: on_frame takes mu, so a Stop that waits for a running callback
    // would hang if the test held it.
    capturer.Stop();
    halvern::MutexLock l(mu);
    ASSERT_GE(seqs.size(), 30u);
    // Numbering starts at 1 again in the second run, and frames that came between the wait and
    // Stop are checked too.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1)) << "run " << run;
    EXPECT_EQ(overlapped, 0);
    // A late frame from the first run would land ahead of the second run's number 1 and fail its
    // order check.
    seqs.clear();
  }
}

TEST(DeskCapturer, FramesCarryTheTimeOfTheirGrab) {
  Rig r;
  r.display.dirty.reset();
  r.display.clock = &r.now;
  r.display.grab_seconds = 0.020;
  ASSERT_TRUE(r.capturer->Start(R"({"MaxFPS":30})").ok());
  // The media clock began at 100 s, when the capturer was made.
  for (double at : {101.0, 101.5}) {
    r.now = at;
    r.capturer->Tick(at);
  }
  ASSERT_EQ(r.frames.size(), 2u);
  // Microseconds since the clock began: (101.0 - 100) * 1000000. Stamping after the 20 ms grab
  // would give 1020000.
  EXPECT_EQ(r.frames[0]["t"], 1000000);
  EXPECT_EQ(r.frames[1]["t"], 1500000);
}

TEST(DeskCapturer, RefreshAndKeyframeRequests) {
  Rig r;
  ASSERT_TRUE(r.capturer->Start("").ok());
  r.Run(0.1);
  size_t before = r.frames.size();
  // Both values lie outside the unsigned 32-bit range, one below and one above, and must still
  // bring a refresh.
  for (int64_t seq : {int64_t{-1}, int64_t{1} << 32}) {
    r.capturer->RequestRefresh(seq);
    // The screen is still, so within these 50 ms only the request can bring out a frame.
    r.Run(0.05);
    ASSERT_GT(r.frames.size(), before);
    EXPECT_TRUE(r.frames[before]["k"]);
    EXPECT_TRUE(r.frames[before]["r"]);
    before = r.frames.size();
  }
  r.capturer->SetFrameSeqForTest(4294967295u);
  r.capturer->RequestKeyframe();
  r.Run(0.05);
  ASSERT_GT(r.frames.size(), before);
  // After 4294967295 the numbering goes to 1, where a plain 32-bit increment would give 0.
  EXPECT_EQ(r.frames[before]["n"], 1);
  EXPECT_FALSE(r.frames[before].contains("r"));
}

TEST(DeskCapturer, ResolutionAndRates) {
  Rig r;
  ASSERT_TRUE(r.capturer->Start("").ok());
  EXPECT_FALSE(r.capturer->SetBitrate(0));
  EXPECT_FALSE(r.capturer->SetBitrate(-5));
  // Zero and negative rates return no error, but neither is taken as the bitrate.
  EXPECT_EQ(r.capturer->SnapshotForTest().bitrate, 3110400);
  EXPECT_FALSE(r.capturer->SetResolution(1366, 768, 0));
  auto s = r.capturer->SnapshotForTest();
  // The width is cut from 1366 to 1360, which is 85 * 16; 768 is 48 * 16 and stays. The size may
  // exceed the 64x48 monitor.
  EXPECT_EQ(s.size, (Size{1360, 768}));
  EXPECT_EQ(s.max_fps, 1);
  // No Tick has run, so the key frame is still pending.
  EXPECT_TRUE(s.force_keyframe);
  EXPECT_EQ(CaptureErrorCode(r.capturer->SetCodec("HEVC")), 5);
  EXPECT_FALSE(r.capturer->SetCodec("h264"));
}

TEST(CapturerTable, CallsThroughAndReleases) {
  auto rig = std::make_shared<Rig>();
  // Shares ownership of the whole Rig while pointing at its capturer, so whoever holds this
  // pointer keeps the display and callbacks alive as well.
  std::shared_ptr<DeskCapturer> capturer(rig, rig->capturer.get());
  HalvernDeskCapturer t = MakeCapturerTable(capturer);
  capturer.reset();
  EXPECT_EQ(t.set_intra_refresh, nullptr);
  char* err = nullptr;
  char* info = t.start(t.ctx, nullptr, &err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(json::parse(info)["DisplayID"], 11);
  // The caller owns the returned strings, info and error alike, and releases them with free.
  std::free(info);
  // The table returns true for success, the opposite of an Error's truth value.
  EXPECT_TRUE(t.set_codec(t.ctx, nullptr, &err));
  EXPECT_FALSE(t.set_codec(t.ctx, "HEVC", &err));
  ASSERT_NE(err, nullptr);
  // The codec name comes back in lower case although it was passed as "HEVC".
  EXPECT_STREQ(err, "no hardware encoder for hevc");
  std::free(err);
  // Cleared so that the check after stop shows the successful calls left it null.
  err = nullptr;
  EXPECT_TRUE(t.set_frame_rate(t.ctx, 0, &err));
  EXPECT_EQ(rig->capturer->SnapshotForTest().max_fps, 1);
  EXPECT_TRUE(t.stop(t.ctx, &err));
  EXPECT_EQ(err, nullptr);
  std::weak_ptr<Rig> alive = rig;
  rig.reset();
  // The table's context is now the sole owner, and release drops that last reference.
  EXPECT_FALSE(alive.expired());
  t.release(t.ctx);
  EXPECT_TRUE(alive.expired());
}

TEST(CursorSampler, ReportsMovesOfAWholePointAndNewShapes) {
  FakeDisplayState display;
  FakeScreen screen(&display);
  CursorSampler sampler;
  std::vector<std::pair<size_t, json>> reports;
  auto sample = [&](double x, double y) {
    display.position = {x, y};
    sampler.Sample(screen, 1440, 0, [&](std::span<const uint8_t> px, const std::string& meta) {
      reports.emplace_back(px.size(), json::parse(meta));
    });
  };
  // No shape known yet: the first sample reports the place alone.
  sample(100, 50);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 0u);
  // Positions are relative to the origin passed in: 100 - 1440 = -1340.
  EXPECT_EQ(reports[0].second["x"], -1340);
  EXPECT_EQ(reports[0].second["y"], 50);
  EXPECT_EQ(reports[0].second["v"], true);
  sample(100.6, 50);
  EXPECT_EQ(reports.size(), 1u);
  // Only 0.4 past the last sample, but a whole point past the last report, so it is reported.
  sample(101, 50);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, 0u);
  // A new shape is picked up at the next even tick and sent once with its pixels.
  std::vector<uint32_t> argb(32 * 32, 0xFF000000);
  display.pointer = PointerFromARGB(32, 32, 40, -3, argb);
  display.pointer.serial = 7;
  // Three samples at an unmoved position are sure to include an even tick, and the others show
  // that the shape isn't sent again.
  sample(101, 50);
  sample(101, 50);
  sample(101, 50);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].first, 32u * 32 * 4);
  // The hot spot is clamped into the 32x32 image: 40 becomes 31 and -3 becomes 0.
  EXPECT_EQ(reports[2].second["hx"], 31);
  EXPECT_EQ(reports[2].second["hy"], 0);
  EXPECT_EQ(reports[2].second["w"], 32);
}

}  // namespace
}  // namespace velmora::desk
