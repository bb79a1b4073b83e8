/*
 * Checks the capturer's H.264 output with an independent decoder by writing the captured frames to
 * one file and comparing the size and frame count ffprobe reports.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "halvern/bridge/desktest/capture_test_util.h"

namespace halvern::desktest {
namespace {

// ffprobe reads the stream as any H.264 player would: every frame, at the
// capturer's size.
TEST(SyntheticCapturerInterop, FfprobeCountsEveryFrame) {
  if (!bridgetest::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  CaptureBench t;
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  constexpr size_t kFrames = 45;
  ASSERT_TRUE(t.Produce(kFrames, kPeriod30));
  // Puts a requested key frame in mid-stream, so the decoder must also carry on across it.
  ASSERT_FALSE(t.cap.RequestKeyframe());
  ASSERT_TRUE(t.Produce(5, kPeriod30));
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  const std::string path = dir + "/synthetic.h264";
  {
    // The inner scope closes the file, flushing its buffer before ffprobe opens it.
    std::ofstream out(path, std::ios::binary);
    for (const CapturedFrame& f : t.Frames()) out.write(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  }
  const std::string got = bridgetest::RunTool(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
      "-of csv=p=0 '" + path + "'");
  std::printf("ffprobe: %s", got.c_str());
  // 45 frames plus 5 gives "1280,720,50" and a newline.
  EXPECT_EQ(got, "1280,720," + std::to_string(kFrames + 5) + "\n");
}

}  // namespace
}  // namespace halvern::desktest
