/*
 * Drives SessionRenderer through its public methods with clips encoded once for the suite, and
 * checks images, PNG bytes, decoder builds and registry counts. Tests often take a real keyframe
 * apart with ClassifyUnits, remove or replace a part, and submit what DecoderPacket joins again.
 * BitWriter and H264Sps forge an SPS with a size no clip has. Each test gets its own registry and
 * clock.
 */
#include "host/halvern/desk/render/session_renderer.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cstdlib>

#include "host/halvern/desk/render/clip_test_util.h"
#include "host/halvern/desk/render/nal_units.h"
#include "host/halvern/desk/render/sink_error.h"
#include "host/halvern/desk/render/sps_size.h"
#include "qvtime/fake_clock.h"

namespace velmora::desk {
namespace {

using texture::ManualTextureRegistry;

// Writes bits MSB first, as an RBSP with its stop bit.
class BitWriter {
 public:
  void Bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  void Ue(uint64_t v) {
    // Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For v = 3,
    // x is 100 and len is 2, so 00100 is written; v = 0 gives the single bit 1.
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  Bytes Finish() {
    // The stop bit is written even when the bits already fill whole bytes; zeros then pad to the
    // next byte.
    bits_.push_back(1);
    while (bits_.size() % 8) bits_.push_back(0);
    Bytes out;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int j = 0; j < 8; ++j) b = uint8_t(b << 1 | bits_[i + j]);
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

// A baseline H.264 SPS announcing width × height.
Bytes H264Sps(int width, int height) {
  // No emulation-prevention bytes are inserted, so choose sizes whose bits do not spell a start
  // code.
  BitWriter w;
  w.Bits(0x67, 8);
  w.Bits(66, 8);
  w.Bits(0, 8);
  w.Bits(51, 8);
  w.Ue(0);  // sps id
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(2);  // poc type
  w.Ue(1);  // max refs
  w.Bits(0, 1);
  // Sizes are coded in 16-pixel macroblocks less one, so both must be multiples of 16: 16384
  // becomes 1023.
  w.Ue(width / 16 - 1);
  w.Ue(height / 16 - 1);
  w.Bits(1, 1);  // frame_mbs_only
  w.Bits(1, 1);  // direct_8x8
  w.Bits(0, 2);  // no cropping, no VUI
  return w.Finish();
}

class RendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "-g 3" puts keyframes at frames 0 and 3, which later tests rely on. Tests share these clips
    // and must not change them.
    big_ = new std::vector<Bytes>(MakeClip("testsrc2=size=1280x720:rate=30", 6, false, "-g 3"));
    small_ = new std::vector<Bytes>(MakeClip("testsrc2=size=640x360:rate=30", 4, false));
    hevc_ = new std::vector<Bytes>(MakeClip("testsrc2=size=640x360:rate=30", 3, true));
    ASSERT_EQ(big_->size(), 6u) << "ffmpeg with libx264 is needed";
    ASSERT_EQ(hevc_->size(), 3u) << "ffmpeg with libx265 is needed";
  }

  std::shared_ptr<SessionRenderer> Started(const std::string& codec) {
    auto r = SessionRenderer::New(registry_, 0, 7, clock_, halvern::logger::Logf());
    // Start waits for work on the registry's queue, so that queue is pumped while it runs.
    std::optional<int64_t> id = WhilePumping({registry_}, [&] { return r->Start(1280, 720, codec); });
    EXPECT_TRUE(id.has_value());
    return r;
  }

  // The frame's result; an error fails the test.
  static bool Submit(SessionRenderer& r, const Bytes& frame) {
    // Submit leaves this alone when it drops a frame, so it must start as false.
    bool produced = false;
    halvern::Error err = r.Submit(frame, &produced);
    EXPECT_FALSE(err) << err.Message();
    return produced;
  }

  static inline std::vector<Bytes>* big_ = nullptr;
  static inline std::vector<Bytes>* small_ = nullptr;
  static inline std::vector<Bytes>* hevc_ = nullptr;
  std::shared_ptr<ManualTextureRegistry> registry_ = ManualTextureRegistry::New();
  std::shared_ptr<halvern::qvtime::Clock> clock_ = std::make_shared<halvern::qvtime::StdClock>();
};

TEST_F(RendererTest, DecodesEveryFrameAndRebuildsOnlyWhenTheSpsChanges) {
  auto r = Started("h264");
  for (const Bytes& f : *big_) EXPECT_TRUE(Submit(*r, f));
  // The clip's keyframes every 3 frames repeat the same parameter sets.
  EXPECT_EQ(r->DecoderBuildsForTest(), 1);
  ASSERT_TRUE(r->copyPixelBuffer());
  EXPECT_EQ(r->copyPixelBuffer()->size(), QSize(1280, 720));
  // The smaller clip's SPS differs, so its first frame replaces the decoder without a new Start.
  for (const Bytes& f : *small_) EXPECT_TRUE(Submit(*r, f));
  EXPECT_EQ(r->DecoderBuildsForTest(), 2);
  EXPECT_EQ(r->copyPixelBuffer()->size(), QSize(640, 360));
  EXPECT_EQ(r->copyPixelBuffer()->format(), QImage::Format_RGB32);
}

TEST_F(RendererTest, PicturesComeAtTheViewsSizeWithThePicturesAspect) {
  auto r = Started("h264");
  r->setDisplaySize(QSize(640, 640));
  EXPECT_TRUE(Submit(*r, (*big_)[0]));
  // The width limits the scale: min(640/1280, 640/720) = 0.5 gives 640×360.
  EXPECT_EQ(r->copyPixelBuffer()->size(), QSize(640, 360));
}

TEST_F(RendererTest, FramesBeforeParameterSetsOrWithoutStartCodesAreDroppedQuietly) {
  auto r = Started("h264");
  // Without parameter sets no decoder exists yet, so Submit returns before decoding, with no
  // error.
  EXPECT_FALSE(Submit(*r, (*big_)[1]));  // slices only
  EXPECT_FALSE(Submit(*r, Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(r->DecoderBuildsForTest(), 0);
}

TEST_F(RendererTest, ParameterSetsAloneBuildADecoderAndProduceNothing) {
  auto r = Started("h264");
  FrameUnits key = ClassifyUnits(SplitAnnexB((*big_)[0]), false);
  key.slices.clear();
  EXPECT_FALSE(Submit(*r, DecoderPacket(key)));
  EXPECT_EQ(r->DecoderBuildsForTest(), 1);
  // The decoder has them: the next frame's slices alone decode.
  FrameUnits idr = ClassifyUnits(SplitAnnexB((*big_)[0]), false);
  // With the sets removed, this frame can decode only because the decoder received them when it
  // was built.
  idr.sps.reset();
  idr.pps.reset();
  EXPECT_TRUE(Submit(*r, DecoderPacket(idr)));
  EXPECT_EQ(r->DecoderBuildsForTest(), 1);
}

TEST_F(RendererTest, HevcDecodesAndNeedsAVps) {
  auto r = Started("hevc");
  FrameUnits key = ClassifyUnits(SplitAnnexB((*hevc_)[0]), true);
  ASSERT_TRUE(key.vps && key.sps && key.pps);
  key.vps.reset();
  // Without a VPS the sets are incomplete for HEVC, so the SPS and PPS alone build nothing.
  EXPECT_FALSE(Submit(*r, DecoderPacket(key)));
  EXPECT_EQ(r->DecoderBuildsForTest(), 0);
  for (const Bytes& f : *hevc_) EXPECT_TRUE(Submit(*r, f));
  EXPECT_EQ(r->DecoderBuildsForTest(), 1);
  EXPECT_EQ(r->copyPixelBuffer()->size(), QSize(640, 360));
}

TEST_F(RendererTest, AStreamOverTheLimitBuildsNoDecoder) {
  const Bytes huge = H264Sps(16384, 16384);
  ASSERT_EQ(SpsPictureSize(huge, false)->width, 16384);
  ASSERT_EQ(SpsPictureSize(huge, false)->height, 16384);
  auto r = Started("h264");
  FrameUnits key = ClassifyUnits(SplitAnnexB((*big_)[0]), false);
  // Only the SPS is forged; the PPS and slices stay real, so the size check is what stops the
  // build.
  key.sps = huge;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Submit(*r, DecoderPacket(key)));
  EXPECT_EQ(r->DecoderBuildsForTest(), 0);
  EXPECT_FALSE(r->copyPixelBuffer());
  // The real stream that follows is taken as usual.
  EXPECT_TRUE(Submit(*r, (*big_)[0]));
}

TEST_F(RendererTest, ARefusedFrameIsTheDecodersError) {
  auto r = Started("h264");
  ASSERT_TRUE(Submit(*r, (*big_)[0]));
  // A slice whose header is garbage: the decoder may refuse it or skip it,
  // and either way the next frame decodes.
  Bytes junk = {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bool produced = true;
  halvern::Error err = r->Submit(junk, &produced);
  if (err) {
    EXPECT_EQ(err.Message(), "VTDecompressionSessionDecodeFrame failed");
    EXPECT_LT(SinkErrorCode(err), 0);
  }
  // A keyframe depends on no earlier frame, so it decodes whatever the junk did to the decoder's
  // references.
  EXPECT_TRUE(Submit(*r, (*big_)[3]));  // the next keyframe
}

TEST_F(RendererTest, GrabPngIsThePictureAtItsOwnSize) {
  auto r = Started("h264");
  EXPECT_FALSE(r->GrabPng());
  // The small view affects only pooled images; GrabPng encodes the kept picture, hence 1280×720
  // below.
  r->setDisplaySize(QSize(320, 180));
  ASSERT_TRUE(Submit(*r, (*big_)[0]));
  std::optional<std::vector<uint8_t>> png = r->GrabPng();
  ASSERT_TRUE(png);
  const std::vector<uint8_t> signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Must stop the test on failure, since std::equal would otherwise read past the end of a short
  // PNG.
  ASSERT_GE(png->size(), signature.size());
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
  const QImage decoded = QImage::fromData(png->data(), int(png->size()), "PNG");
  EXPECT_EQ(decoded.size(), QSize(1280, 720));
}

TEST_F(RendererTest, FullAndLimitedRangeGiveTheSameColour) {
  // One flat colour makes any pixel representative. Ignoring the range would show clearly:
  // limited-range black has luma 16, which read as full range is a dark grey, beyond the tolerance
  // of 4.
  const std::string colour = "color=c=0x3366cc:size=320x240";
  const auto full = MakeClip(colour, 1, false, "-pix_fmt yuvj420p -color_range pc");
  const auto limited = MakeClip(colour, 1, false, "-pix_fmt yuv420p -color_range tv");
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(limited.size(), 1u);
  auto centre = [&](const Bytes& frame) {
    // A new renderer for each clip keeps decoder and scaler state from carrying over.
    auto r = Started("h264");
    EXPECT_TRUE(Submit(*r, frame));
    auto img = r->copyPixelBuffer();
    return img ? QColor(img->pixel(160, 120)) : QColor();
  };
  const QColor a = centre(full[0]), b = centre(limited[0]);
  std::printf("full %s limited %s\n", qPrintable(a.name()), qPrintable(b.name()));
  EXPECT_LE(std::abs(a.red() - b.red()), 4);
  EXPECT_LE(std::abs(a.green() - b.green()), 4);
  EXPECT_LE(std::abs(a.blue() - b.blue()), 4);
  EXPECT_LE(std::abs(a.red() - 0x33), 4);
  EXPECT_LE(std::abs(a.green() - 0x66), 4);
  EXPECT_LE(std::abs(a.blue() - 0xcc), 4);
}

TEST_F(RendererTest, TeardownUnregistersOnceAndDropsLaterFrames) {
  auto r = Started("h264");
  ASSERT_TRUE(Submit(*r, (*big_)[0]));
  registry_->runPending();
  ASSERT_EQ(registry_->size(), 1u);
  r->Teardown();
  // The first call already took the registered id, so this one posts nothing and the count stays
  // at 1.
  r->Teardown();
  registry_->runPending();
  EXPECT_EQ(registry_->unregistrations(), 1);
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_FALSE(r->copyPixelBuffer());
  EXPECT_FALSE(r->GrabPng());
  EXPECT_EQ(r->texture_id(), -1);
  EXPECT_FALSE(Submit(*r, (*big_)[0]));
  // Still 1: the keyframe after teardown is dropped before its parameter sets are looked at.
  EXPECT_EQ(r->DecoderBuildsForTest(), 1);
}

TEST_F(RendererTest, ARegistrationTheGuiThreadMissesIsNeverMade) {
  auto fake = halvern::qvtime::FakeClock::New();
  auto r = SessionRenderer::New(registry_, 0, 7, fake, halvern::logger::Logf());
  // Start needs its own thread because nothing pumps the queue here, which plays a GUI thread that
  // is stuck.
  auto started = std::async(std::launch::async, [&] { return r->Start(1280, 720, "h264"); });
  while (fake->PendingTimers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Start arms its timer after posting the registration, so once the timer is pending the task is
  // already queued and this advance ends the wait.
  fake->Advance(std::chrono::seconds(5));
  EXPECT_FALSE(started.get());
  // The queued task now runs, finds the registration abandoned and returns without registering.
  registry_->runPending();  // the GUI thread comes back
  EXPECT_EQ(registry_->registrations(), 0);
  EXPECT_EQ(registry_->size(), 0u);
}

}  // namespace
}  // namespace velmora::desk
