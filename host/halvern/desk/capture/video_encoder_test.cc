#include "host/halvern/desk/capture/video_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 keeps a few blocks of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace velmora::desk {
namespace {

// NAL unit types of an Annex B H.264 frame, in order.
std::vector<int> H264Units(const Bytes& b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) types.push_back(b[i + 3] & 0x1F);
  }
  return types;
}

TEST(VideoEncoder, KeyFramesFirstAndWhenForcedEachWithItsParameterSets) {
  auto enc = VideoEncoder::Open({.size = {64, 48}, .bitrate = 500000, .fps = 30});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  // The picture is scaled to the encoded size.
  std::vector<uint8_t> pixels(128 * 96 * 4, 0x80);
  BgrxImage image{pixels.data(), 128 * 4, 128, 96};
  struct Step {
    bool force, want_key;
  } steps[] = {{false, true}, {false, false}, {true, true}, {false, false}};
  int64_t pts = 0;
  for (const auto& s : steps) {
    auto frame = (*enc)->Encode(image, pts += 33333, s.force);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    ASSERT_FALSE(frame->data.empty());
    EXPECT_EQ(frame->key, s.want_key);
    std::vector<int> units = H264Units(frame->data);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(frame->data[0] == 0 && frame->data[1] == 0 && frame->data[2] == 0 && frame->data[3] == 1, true);
    if (s.want_key) {
      ASSERT_GE(units.size(), 2u);
      EXPECT_EQ(units[0], 7);
      EXPECT_EQ(units[1], 8);
    } else {
      EXPECT_EQ(std::count(units.begin(), units.end(), 7), 0);
    }
  }
  (*enc)->SetBitrate(100000);
  EXPECT_EQ((*enc)->settings().bitrate, 100000);
  EXPECT_TRUE((*enc)->Encode(image, pts += 33333, false).ok());
}

// The luma plane of the first picture libavcodec decodes from the frames.
std::vector<uint8_t> DecodeLuma(const std::vector<Bytes>& frames, int* width, int* height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<uint8_t> luma;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const Bytes& f : frames) {
      packet->data = const_cast<uint8_t*>(f.data());
      packet->size = static_cast<int>(f.size());
      if (avcodec_send_packet(ctx, packet) < 0) break;
      if (avcodec_receive_frame(ctx, picture) == 0) break;
    }
    avcodec_send_packet(ctx, nullptr);
    if (picture->width > 0 || avcodec_receive_frame(ctx, picture) == 0) {
      *width = picture->width;
      *height = picture->height;
      for (int y = 0; y < picture->height; ++y) {
        const uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
        luma.insert(luma.end(), row, row + picture->width);
      }
    }
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return luma;
}

// A screen-sized grab, scaled to its encoded height in slices: every slice
// keeps full range, and the halves stay where they were.
TEST(VideoEncoder, ScreenSizedPictureKeepsFullRangeInEverySlice) {
  const int w = 1920, h = 1080;
  auto enc = VideoEncoder::Open({.size = {w, 1072}, .bitrate = 40000000, .fps = 60});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0);
  std::fill(pixels.begin() + pixels.size() / 2, pixels.end(), 0xFF);
  BgrxImage image{pixels.data(), w * 4, w, h};
  std::vector<Bytes> frames;
  for (int i = 0; i < 3; ++i) {
    auto frame = (*enc)->Encode(image, i * 16667, false);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    frames.push_back(frame->data);
  }
  int dw = 0, dh = 0;
  std::vector<uint8_t> luma = DecodeLuma(frames, &dw, &dh);
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, 1072);
  // Rows well inside each half, across the width; limited range would read 16 and 235.
  for (int y : {8, 200, 400, 672, 900, 1060}) {
    for (int x : {4, 960, 1910}) {
      EXPECT_NEAR(luma[static_cast<size_t>(y) * w + x], y < 536 ? 0 : 255, 3) << "at " << x << "," << y;
    }
  }
}

TEST(VideoEncoder, HevcOnlyWithTheKnob) {
  unsetenv("VELMORA_DESK_HEVC");
  EXPECT_EQ(VideoEncoder::EncodeCodecs(), std::vector<std::string>{"h264"});
  setenv("VELMORA_DESK_HEVC", "1", 1);
  std::vector<std::string> codecs = VideoEncoder::EncodeCodecs();
  unsetenv("VELMORA_DESK_HEVC");
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(codecs[0], "h264");
  // Listed only when libx265 is there and opens.
  if (codecs.size() == 2) {
    EXPECT_EQ(codecs[1], "hevc");
    EXPECT_TRUE(VideoEncoder::Open({.size = {64, 64}, .codec = "hevc"}).ok());
  }
}

}  // namespace
}  // namespace velmora::desk
