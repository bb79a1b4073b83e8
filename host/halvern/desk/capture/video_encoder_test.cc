#include "host/halvern/desk/capture/video_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
