/*
 * Feeds the capturer generated tones and checks the Opus packets it hands on: their number, their
 * time stamps and the sound they decode to. A typical test builds a Rig, starts the capturer and
 * pushes an exact number of source frames; Push flushes before the checks read what Packets
 * gathered. Several frame counts sit right at the edge where a single frame decides whether one
 * more packet appears.
 */
#include "host/halvern/desk/audio/audio_capturer.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/desk/audio/audio_error.h"
#include "host/halvern/desk/audio/null_devices.h"

namespace velmora::desk {
namespace {

// What the capturer handed on, decoded again for the checks.
class Packets {
 public:
  Packets() {
    int err = 0;
    dec_ = opus_decoder_create(48000, 2, &err);
  }
  ~Packets() { opus_decoder_destroy(dec_); }

  // The callback keeps a raw pointer to this object, so it must outlive the capturer that holds
  // the callback.
  DeskAudioCapturer::PacketFn Fn() {
    return [this](std::span<const uint8_t> packet, const std::string& meta) {
      halvern::MutexLock lock(mu_);
      metas_.push_back(meta);
      // 5760 frames are 120 ms at 48 kHz, the longest Opus packet. A decode error is negative and
      // adds no samples.
      std::vector<float> pcm(2 * 5760);
      int n = opus_decode_float(dec_, packet.data(), static_cast<int32_t>(packet.size()), pcm.data(), 5760, 0);
      pcm.resize(2 * static_cast<size_t>(std::max(n, 0)));
      decoded_.insert(decoded_.end(), pcm.begin(), pcm.end());
    };
  }
  std::vector<std::string> metas() {
    halvern::MutexLock lock(mu_);
    return metas_;
  }
  std::vector<float> decoded() {
    halvern::MutexLock lock(mu_);
    return decoded_;
  }

 private:
  OpusDecoder* dec_;
  halvern::Mutex mu_;
  std::vector<std::string> metas_;
  std::vector<float> decoded_;
};

// Member order matters: the capturer's constructor uses packets and gen, so both are declared
// before it, and both are destroyed after it.
struct Rig {
  explicit Rig(ToneFormat format)
      : gen(ToneGenerator::New(format)), capturer([g = gen] { return g->Open(); }, packets.Fn()) {}
  Packets packets;
  std::shared_ptr<ToneGenerator> gen;
  DeskAudioCapturer capturer;
  void Push(int64_t frames) {
    ASSERT_TRUE(gen->Push(frames));
    capturer.Flush();
  }
};

TEST(CaptureBitrate, DefaultsTo96000) {
  // A bitrate written as a string, or as 2^32, which does not fit 32 bits, gives the default just
  // as a missing one does.
  for (const char* cfg : {"", "x", "[]", "{}", R"({"sampleRate":48000,"channels":2})", R"({"bitrate":"1"})",
                          R"({"bitrate":4294967296})"})
    EXPECT_EQ(CaptureBitrate(cfg), 96000) << cfg;
  EXPECT_EQ(CaptureBitrate(R"({"bitrate":64000})"), 64000);
}

TEST(DeskAudioCapturer, PacketsAt48kHzCopyTheSource) {
  Rig rig({});
  ASSERT_FALSE(rig.capturer.Start(R"({"sampleRate":48000,"channels":2,"bitrate":96000})"));
  // 1024 = 2 × 480 + 64, so two packets come out and 64 frames wait. 480 frames at 48 kHz last 10
  // ms, which the time stamps count as 10000.
  rig.Push(1024);
  EXPECT_EQ(rig.packets.metas(), (std::vector<std::string>{R"({"t":0})", R"({"t":10000})"}));
  rig.Push(960 - 64 + 1);  // the kept 64 frames make 2 more packets with one to spare
  EXPECT_EQ(rig.packets.metas().size(), 4u);
  EXPECT_EQ(rig.packets.metas()[3], R"({"t":30000})");
}

TEST(DeskAudioCapturer, ResamplingConsumesTheSourceRate) {
  struct Case {
    double rate;
    int64_t frames;  // source frames for exactly the packets below, plus the
                     // two the last interpolation needs
    size_t packets;
  } cases[] = {
      {44100, 441 * 10 + 1, 10},   // 441 per packet
      {22050, 2205 + 1, 10},       // 220 and 221 in turn: 2205 for ten
      {96000, 960 * 5, 5},         // r = 2: the last point is the last frame
  };
  // At 44100 Hz ten packets are 4800 points, 0.91875 source frames apart. The last lies near
  // 4409.08, between frames 4409 and 4410, so 4411 frames are needed.
  for (auto c : cases) {
    SCOPED_TRACE(c.rate);
    Rig rig({.rate = c.rate});
    ASSERT_FALSE(rig.capturer.Start(""));
    rig.Push(c.frames - 1);  // one short of the frame after the last point
    EXPECT_EQ(rig.packets.metas().size(), c.packets - 1);
    rig.Push(1);
    EXPECT_EQ(rig.packets.metas().size(), c.packets);
  }
}

TEST(DeskAudioCapturer, FormatsAndLayouts) {
  struct Case {
    const char* name;
    ToneFormat format;
    bool silent;
    bool equal_channels;
  } cases[] = {
      {"s16 interleaved", {.bits = 16, .is_float = false}, false, false},
      {"s24 planar", {.bits = 24, .is_float = false, .interleaved = false}, false, false},
      {"s32 interleaved", {.bits = 32, .is_float = false}, false, false},
      {"f32 planar", {.interleaved = false}, false, false},
      {"mono s16", {.channels = 1, .bits = 16, .is_float = false}, false, true},
      {"mono planar f32", {.channels = 1, .interleaved = false}, false, true},
      {"6 channels s16", {.channels = 6, .bits = 16, .is_float = false}, false, false},
      {"8-bit", {.bits = 8, .is_float = false}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.format);
    ASSERT_FALSE(rig.capturer.Start(""));
    rig.Push(48000 / 10);
    auto pcm = rig.packets.decoded();
    // 4800 frames give nine packets, not ten, because the tenth needs one frame beyond its last
    // point. The size is checked for the 8-bit case too, so that format must give silent packets
    // rather than none.
    ASSERT_EQ(pcm.size(), 2u * 480 * 9);
    double energy = 0, diff = 0;
    // The sums cover the last five packets, 2400 frames: an energy of 100 is an RMS of about 0.2,
    // and a diff of 1.0 is about 0.0004 per frame.
    for (size_t i = 2 * 480 * 4; i < pcm.size(); i += 2) {  // past the codec's start-up
      energy += pcm[i] * pcm[i];
      diff += std::fabs(pcm[i] - pcm[i + 1]);
    }
    if (c.silent) EXPECT_LT(energy, 1e-6);
    else EXPECT_GT(energy, 100.0);
    if (c.equal_channels) EXPECT_LT(diff, 1.0);
    else EXPECT_GT(diff, 100.0);
  }
}

TEST(DeskAudioCapturer, SecondStartRestartsTheClock) {
  Rig rig({});
  ASSERT_FALSE(rig.capturer.Start(""));
  rig.Push(480 * 3 + 1);
  ASSERT_EQ(rig.packets.metas().size(), 3u);
  ASSERT_FALSE(rig.capturer.Start(""));
  EXPECT_EQ(rig.gen->starts(), 2);
  // One packet comes out whether or not the spare frame of the first run was kept; the time stamp
  // of 0 is what shows the restart.
  rig.Push(481);
  ASSERT_EQ(rig.packets.metas().size(), 4u);
  EXPECT_EQ(rig.packets.metas()[3], R"({"t":0})");
}

TEST(DeskAudioCapturer, StopAndBitrate) {
  Rig rig({});
  rig.capturer.Stop();  // nothing running: nothing happens
  EXPECT_FALSE(rig.capturer.SetBitrate(64000));
  ASSERT_FALSE(rig.capturer.Start(""));
  EXPECT_FALSE(rig.capturer.SetBitrate(0));
  EXPECT_FALSE(rig.capturer.SetBitrate(-5));
  EXPECT_FALSE(rig.capturer.SetBitrate(32000));
  rig.Push(4801);
  EXPECT_EQ(rig.packets.metas().size(), 10u);
  rig.capturer.Stop();
  EXPECT_FALSE(rig.gen->Push(480));  // the input was stopped
}

TEST(DeskAudioCapturer, InputThatFailsToStartLeavesItIdle) {
  class Refusing : public AudioInput {
   public:
    halvern::Error Start(BufferFn) override { return halvern::Error::New("Connection refused"); }
    void Stop() override {}
  };
  Packets packets;
  DeskAudioCapturer capturer([] { return std::make_unique<Refusing>(); }, packets.Fn());
  auto err = capturer.Start("");
  // AudioErrorCode gives 0 for anything but an AudioError, so the 1 shows that the input's plain
  // error was wrapped with its text kept.
  EXPECT_EQ(AudioErrorCode(err), 1);
  EXPECT_EQ(err.Message(), "Connection refused");
  EXPECT_FALSE(capturer.SetBitrate(64000));  // no encoder left behind
}

}  // namespace
}  // namespace velmora::desk
