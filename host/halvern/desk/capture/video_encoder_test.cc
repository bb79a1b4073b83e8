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

// The luma planes of the pictures libavcodec decodes from the frames.
struct Luma {
  int width = 0, height = 0;
  std::vector<uint8_t> plane;
};
std::vector<Luma> DecodeLuma(const std::vector<Bytes>& frames) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<Luma> out;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, picture) == 0) {
      Luma l{picture->width, picture->height, {}};
      for (int y = 0; y < picture->height; ++y) {
        const uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
        l.plane.insert(l.plane.end(), row, row + picture->width);
      }
      out.push_back(std::move(l));
    }
  };
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const Bytes& f : frames) {
      packet->data = const_cast<uint8_t*>(f.data());
      packet->size = static_cast<int>(f.size());
      if (avcodec_send_packet(ctx, packet) < 0) break;
      take();
    }
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&picture);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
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
  std::vector<Luma> pictures = DecodeLuma(frames);
  ASSERT_FALSE(pictures.empty());
  const Luma& luma = pictures.back();
  ASSERT_EQ(luma.width, w);
  ASSERT_EQ(luma.height, 1072);
  // Rows well inside each half, across the width; limited range would read 16 and 235.
  for (int y : {8, 200, 400, 672, 900, 1060}) {
    for (int x : {4, 960, 1910}) {
      EXPECT_NEAR(luma.plane[static_cast<size_t>(y) * w + x], y < 536 ? 0 : 255, 3) << "at " << x << "," << y;
    }
  }
}

// Two grabs converted before either is encoded (the capture thread ahead of
// the encode thread) keep their own pictures.
TEST(VideoEncoder, PicturesConvertedAheadKeepTheirOwnContent) {
  auto enc = VideoEncoder::Open({.size = {64, 48}, .bitrate = 4000000, .fps = 30});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  std::vector<uint8_t> dark(64 * 48 * 4, 0x10), light(64 * 48 * 4, 0xF0);
  std::vector<Bytes> frames;
  int64_t pts = 0;
  for (int round = 0; round < 3; ++round) {
    auto first = (*enc)->Convert({dark.data(), 64 * 4, 64, 48});
    auto second = (*enc)->Convert({light.data(), 64 * 4, 64, 48});
    ASSERT_TRUE(first.ok() && second.ok());
    for (Picture p : {*first, *second}) {
      auto frame = (*enc)->Encode(p, pts += 33333, false);
      ASSERT_TRUE(frame.ok()) << frame.error().Message();
      frames.push_back(frame->data);
    }
  }
  // A picture given back unencoded frees its slot: two more still convert.
  auto spare = (*enc)->Convert({dark.data(), 64 * 4, 64, 48});
  ASSERT_TRUE(spare.ok());
  (*enc)->Release(*spare);
  auto again = (*enc)->Convert({dark.data(), 64 * 4, 64, 48});
  auto other = (*enc)->Convert({light.data(), 64 * 4, 64, 48});
  ASSERT_TRUE(again.ok() && other.ok());
  (*enc)->Release(*again);
  (*enc)->Release(*other);
  std::vector<Luma> pictures = DecodeLuma(frames);
  ASSERT_EQ(pictures.size(), 6u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_NEAR(pictures[i].plane[24 * 64 + 32], i % 2 == 0 ? 0x10 : 0xF0, 6) << "picture " << i;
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
