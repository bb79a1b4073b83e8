#include "host/halvern/desk/capture/capture_rules.h"

#include <gtest/gtest.h>

#include "host/halvern/desk/capture/annexb.h"
#include "host/halvern/desk/capture/pointer_shape.h"

namespace velmora::desk {
namespace {

TEST(CaptureRules, EncodedSizes) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {{1440, 900, {1440, 896}}, {1920, 1080, {1920, 1072}}, {2560, 1440, {1920, 1072}},
               {3440, 1440, {1920, 800}}, {10, 10, {16, 16}},       {0, 0, {1920, 1080}}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodedSize(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  EXPECT_EQ(RequestedSize(1366, 768), (Size{1360, 768}));
  EXPECT_EQ(RequestedSize(5, 20), (Size{16, 16}));
}

TEST(CaptureRules, ConfigUndecodableGivesDefaults) {
  for (const char* text : {"", "[1]", "not json", R"({"MaxFPS":"60"})", R"({"MaxFPS":60,"Codec":5})"}) {
    CaptureConfig c = DecodeCaptureConfig(text);
    EXPECT_EQ(c.max_fps, 30) << text;
    EXPECT_EQ(c.initial_bitrate, 3110400) << text;
    EXPECT_EQ(c.display_id, 0) << text;
  }
  CaptureConfig c = DecodeCaptureConfig(R"({"MaxFPS":60,"InitialBitrate":8000000,"DisplayID":7,"Codec":"H.265"})");
  EXPECT_EQ(c.max_fps, 60);
  EXPECT_EQ(c.initial_bitrate, 8000000);
  EXPECT_EQ(c.display_id, 7);
  EXPECT_EQ(NormalizeCodec(c.codec), "hevc");
  EXPECT_EQ(NormalizeCodec("H265"), "hevc");
  EXPECT_EQ(NormalizeCodec(""), "h264");
  EXPECT_EQ(NormalizeCodec("vp9"), "h264");
}

TEST(CaptureRules, PacerKeepsAGrid) {
  Pacer p;
  std::vector<int> kept;
  for (int ms = 0; ms <= 195; ms += 15) {
    if (!p.ShouldDrop(ms / 1000.0, 30, false)) kept.push_back(ms);
  }
  EXPECT_EQ(kept, (std::vector<int>{0, 45, 75, 105, 135, 180}));
  double due = p.next_due();
  EXPECT_FALSE(p.ShouldDrop(0.196, 30, true));
  EXPECT_EQ(p.next_due(), due);
  // One interval or more late: the grid restarts from the frame's own time.
  EXPECT_FALSE(p.ShouldDrop(1.0, 30, false));
  EXPECT_NEAR(p.next_due(), 1.0 + 1.0 / 30, 1e-9);
}

TEST(CaptureRules, NextTickDelayTakesTheWorkOutOfTheInterval) {
  const double frame = 1.0 / 60;
  struct Case {
    const char* what;
    double now, due;
    bool advanced;
    int fps;
    double want;
  } cases[] = {
      {"a tick that took 10 ms of its 16.7", 0.010, frame, true, 60, frame - 0.010},
      {"a tick that overran its due moment", 0.030, frame, true, 60, 0},
      {"a dropped tick waits for the due moment", 0.005, frame, false, 60, frame - 0.005},
      {"30 fps still polls at 60 Hz", 0.001, 0.001 + 1.0 / 30, true, 30, frame},
      {"above 60 fps the poll is 120 Hz", 0.001, 0.001 + 1.0 / 90, true, 90, 1.0 / 120},
      {"no schedule yet", 5, 0, false, 60, frame},
      {"a tick that never reached the pacer", 5, 1, false, 60, frame},
  };
  for (const auto& c : cases) EXPECT_NEAR(NextTickDelay(c.now, c.due, c.advanced, c.fps), c.want, 1e-9) << c.what;
}

TEST(CaptureRules, Documents) {
  std::string info = CapturerInfoJSON({{1920, 1072}, "h264", {"h264"}, 1, {1920, 1080}, false, 63});
  EXPECT_EQ(info, R"({"CaptureSource":"x11","Codec":"h264","DisplayID":63,"EncodeCodecs":["h264"],"Height":1072,"LTR":false,)"
                  R"("PointHeight":1080,"PointWidth":1920,"ScaleFactor":1.0,"Width":1920})");
  std::vector<DisplayInfo> displays = {{5, "", 1440, 900, true}, {9, "HDMI-1", 1920, 1080, false}};
  EXPECT_EQ(DisplayListJSON(displays),
            R"([{"height":900,"id":5,"name":"Display","primary":true,"width":1440},)"
            R"({"height":1080,"id":9,"name":"HDMI-1","primary":false,"width":1920}])");
  EXPECT_EQ(SelectDisplay(displays, 9)->id, 9);
  EXPECT_EQ(SelectDisplay(displays, 1234)->id, 5);
  EXPECT_EQ(SelectDisplay(displays, 0)->id, 5);
  EXPECT_EQ(SelectDisplay({}, 0), nullptr);
  EXPECT_EQ(FrameMetaJSON({.key = true, .time_us = 5, .seq = 1, .recovery = true, .dirty = 2}),
            R"({"d":[{"H":0,"W":0,"X":0,"Y":0},{"H":0,"W":0,"X":0,"Y":0}],"k":true,"n":1,"r":true,"t":5})");
  EXPECT_EQ(FrameMetaJSON({.seq = 3}), R"({"k":false,"n":3,"t":0})");
  EXPECT_EQ(NextFrameSeq(4294967295u), 1u);
}

TEST(CaptureRules, DirtyRectanglesInsideTheMonitor) {
  Rect monitor{1440, 0, 1920, 1080};
  EXPECT_EQ(CountDirty({{1500, 10, 5, 5}, {1600, 20, 0, 8}, {1400, 0, 100, 10}}, monitor), 2);
  EXPECT_EQ(CountDirty({{0, 0, 1440, 900}}, monitor), 0);
  EXPECT_EQ(CountDirty({}, monitor), 0);
}

TEST(AnnexB, Conversion) {
  using B = Bytes;
  struct Case {
    const char* name;
    B in, want;
  } cases[] = {
      {"start codes kept", {0, 0, 0, 1, 0x67, 1}, {0, 0, 0, 1, 0x67, 1}},
      {"two units", {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41}},
      {"second unit runs past the end", {0, 0, 0, 2, 0x65, 9, 0, 0, 0, 9, 0x41}, {0, 0, 0, 1, 0x65, 9}},
      {"first length past the end", {0, 0, 0, 9, 1}, {0, 0, 0, 9, 1}},
      {"short", {1, 2}, {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToAnnexB(c.in), c.want) << c.name;
  EXPECT_EQ(ParameterSetNALs({{0x67, 1}, {}, {0x68}}), (B{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68}));
}

TEST(PointerShape, StraightAlphaClampedAndCapped) {
  // Half-transparent premultiplied white, and a fully transparent pixel.
  std::vector<uint32_t> argb(32 * 32, 0);
  argb[0] = 0x80808080;
  PointerImage p = PointerFromARGB(32, 32, 40, -3, argb);
  EXPECT_EQ(p.geometry, (CursorGeometry{32, 32, 31, 0, 32, 32, 31, 0}));
  EXPECT_EQ(p.pixels[0], 255);
  EXPECT_EQ(p.pixels[3], 0x80);
  EXPECT_EQ(p.pixels[4], 0);
  std::vector<uint32_t> big(600 * 300, 0xFF000000);
  PointerImage b = PointerFromARGB(600, 300, 300, 150, big);
  EXPECT_LE(b.geometry.w, kMaxPointerSide);
  EXPECT_LE(b.geometry.h, kMaxPointerSide);
  EXPECT_EQ(b.pixels.size(), static_cast<size_t>(b.geometry.w) * b.geometry.h * 4);
  EXPECT_EQ(b.geometry.hot_x, 256);
  EXPECT_EQ(PointerFromARGB(0, 5, 0, 0, {}).geometry.w, 0);
}

}  // namespace
}  // namespace velmora::desk
