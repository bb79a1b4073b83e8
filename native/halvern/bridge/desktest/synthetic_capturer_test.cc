#include "halvern/bridge/desktest/synthetic_capturer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/desktest/annexb.h"
#include "halvern/bridge/desktest/barcode_decoder.h"
#include "halvern/bridge/desktest/capture_test_util.h"

namespace halvern::desktest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool IsIDRAfterParameterSets(const std::vector<uint8_t>& au) {
  const std::vector<int> t = NalTypes(au);
  return t.size() >= 3 && t[0] == 7 && t[1] == 8 && std::find(t.begin(), t.end(), 5) != t.end();
}

TEST(SyntheticCapturer, StartAnswersTheCaptureInfo) {
  CaptureBench t;
  Result<std::string> info = t.cap.Start(R"({"MaxFPS":30,"InitialBitrate":2000000,"Codec":"h264","DisplayID":0})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  const json j = json::parse(*info);
  EXPECT_EQ(j["Width"], 1280);
  EXPECT_EQ(j["Height"], 720);
  EXPECT_EQ(j["Codec"], "h264");
  EXPECT_EQ(j["CaptureSource"], "synthetic");
  EXPECT_TRUE(t.cap.running());
  EXPECT_FALSE(t.cap.Stop());
  EXPECT_FALSE(t.cap.running());
  EXPECT_FALSE(t.cap.Start("not json").ok());
}

TEST(SyntheticCapturer, BarcodesNumberTheFramesFromOne) {
  CaptureBench t;
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  const Time started = t.clock->Now();
  constexpr size_t kFrames = 12;
  ASSERT_TRUE(t.Produce(kFrames, kPeriod30));
  Result<std::unique_ptr<BarcodeDecoder>> dec = BarcodeDecoder::Open();
  ASSERT_TRUE(dec.ok());
  const std::vector<CapturedFrame> frames = t.Frames();
  for (size_t i = 0; i < kFrames; ++i) {
    Result<uint32_t> n = (*dec)->Decode(frames[i].data);
    ASSERT_TRUE(n.ok()) << i << ": " << n.error().Message();
    EXPECT_EQ(*n, i + 1);
    const json meta = json::parse(frames[i].meta);
    EXPECT_EQ(meta["n"], i + 1);
    EXPECT_EQ(meta["k"], i == 0) << i;
    EXPECT_EQ(meta["captureSource"], "synthetic");
    EXPECT_FALSE(meta.contains("r"));
    // One frame per period of the capturer's clock.
    const Duration since = kPeriod30 * static_cast<int>(i + 1);
    EXPECT_EQ(meta["t"], std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    ASSERT_TRUE(t.cap.ProducedAt(static_cast<uint32_t>(i + 1)).has_value());
    EXPECT_EQ(*t.cap.ProducedAt(static_cast<uint32_t>(i + 1)), started.Add(since));
  }
  EXPECT_EQ((*dec)->width(), 1280);
  EXPECT_EQ((*dec)->height(), 720);
  EXPECT_TRUE(IsIDRAfterParameterSets(frames[0].data));
  EXPECT_FALSE(IsIDRAfterParameterSets(frames[1].data));
}

TEST(SyntheticCapturer, RequestedKeyFramesAreIDRsAfterSPSAndPPS) {
  CaptureBench t;
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  ASSERT_TRUE(t.Produce(3, kPeriod30));
  ASSERT_FALSE(t.cap.RequestKeyframe());
  ASSERT_TRUE(t.Produce(2, kPeriod30));
  ASSERT_FALSE(t.cap.RequestRefresh(2));
  ASSERT_TRUE(t.Produce(1, kPeriod30));
  const std::vector<CapturedFrame> f = t.Frames();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_TRUE(IsIDRAfterParameterSets(f[3].data));
  EXPECT_EQ(json::parse(f[3].meta)["k"], true);
  EXPECT_FALSE(json::parse(f[3].meta).contains("r"));
  EXPECT_FALSE(IsIDRAfterParameterSets(f[4].data));
  EXPECT_TRUE(IsIDRAfterParameterSets(f[5].data));
  EXPECT_EQ(json::parse(f[5].meta)["r"], true);

  // A decoder that joins at the requested key frame reads its number.
  Result<std::unique_ptr<BarcodeDecoder>> dec = BarcodeDecoder::Open();
  ASSERT_TRUE(dec.ok());
  Result<uint32_t> n = (*dec)->Decode(f[3].data);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 4u);
}

TEST(SyntheticCapturer, SettersApplyAndAreRecorded) {
  CaptureBench t;
  EXPECT_EQ(t.cap.SetResolution(640, 360, 30).Message(), "capture not running");
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  ASSERT_TRUE(t.Produce(1, kPeriod30));
  EXPECT_FALSE(t.cap.SetBitrate(800000));
  EXPECT_FALSE(t.cap.SetCompositeCursor(false));
  EXPECT_EQ(t.cap.SetCodec("hevc").Message(), "no encoder for hevc");
  EXPECT_EQ(t.cap.SetResolution(641, 360, 30).Message(), "could not rebuild encoder at 641x360");
  ASSERT_FALSE(t.cap.SetResolution(640, 360, 10));
  // The new rate is one frame per 100 ms; the new size starts with an IDR.
  ASSERT_TRUE(t.Produce(1, 100ms));
  const CapturedFrame f = t.Frames().back();
  EXPECT_TRUE(IsIDRAfterParameterSets(f.data));
  Result<std::unique_ptr<BarcodeDecoder>> dec = BarcodeDecoder::Open();
  ASSERT_TRUE(dec.ok());
  Result<uint32_t> n = (*dec)->Decode(f.data);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ((*dec)->width(), 640);

  t.cap.calls.Fail("ListDisplays", Error::New("no displays"));
  EXPECT_EQ(t.cap.ListDisplays().error().Message(), "no displays");
  t.cap.calls.Fail("ListDisplays", {});
  t.cap.SetDisplays("[]");
  EXPECT_EQ(*t.cap.ListDisplays(), "[]");
  const std::vector<std::string> calls = t.cap.calls.Calls();
  const std::vector<std::string> want = {"SetBitrate 800000", "SetCompositeCursor false", "SetCodec hevc",
                                         "SetResolution 641x360@30", "SetResolution 640x360@10"};
  for (const std::string& w : want) EXPECT_NE(std::find(calls.begin(), calls.end(), w), calls.end()) << w;
}

// Busy content fills the rate it is given and no more: the rate tests and
// benchmarks read what the host sends against what it asked for.
TEST(SyntheticCapturer, BusyContentComesOutAtTheBitrate) {
  struct Case {
    int32_t bps, fps;
  };
  for (const Case c : {Case{600'000, 30}, Case{1'200'000, 30}, Case{2'400'000, 30}, Case{1'200'000, 10}}) {
    SCOPED_TRACE(testing::Message() << c.bps << " bit/s at " << c.fps << " fps");
    CaptureBench t;
    t.cap.SetBusy(true);
    ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
    // The encoder opens at 30 frames a second and is told the change.
    ASSERT_TRUE(t.Produce(1, kPeriod30));
    ASSERT_FALSE(t.cap.SetBitrate(c.bps));
    ASSERT_FALSE(t.cap.SetFrameRate(c.fps));
    // Two seconds to settle after the opening key frame, then two measured.
    const Duration period = Duration(std::chrono::seconds(1)) / c.fps;
    ASSERT_TRUE(t.Produce(static_cast<size_t>(4 * c.fps), period));
    const std::vector<CapturedFrame> f = t.Frames();
    Result<std::unique_ptr<BarcodeDecoder>> dec = BarcodeDecoder::Open();
    ASSERT_TRUE(dec.ok());
    size_t bytes = 0, unread = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      const Result<uint32_t> n = (*dec)->Decode(f[i].data);
      if (!n.ok() || *n != i + 1) ++unread;
      if (i >= f.size() - static_cast<size_t>(2 * c.fps)) bytes += f[i].data.size();
    }
    const double ratio = 8.0 * static_cast<double>(bytes) / 2 / c.bps;
    std::printf("%d bit/s at %d fps asked: %.2f of it encoded, %zu barcodes unread\n", c.bps, c.fps, ratio, unread);
    EXPECT_GT(ratio, 0.8);
    EXPECT_LT(ratio, 1.1);
    // The numbers survive the coarsest quantizer: the tests count pictures by them.
    EXPECT_EQ(unread, 0u);
  }
}

TEST(BarcodeDecoder, RefusesWhatItCannotRead) {
  CaptureBench t;
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  ASSERT_TRUE(t.Produce(2, kPeriod30));
  Result<std::unique_ptr<BarcodeDecoder>> dec = BarcodeDecoder::Open();
  ASSERT_TRUE(dec.ok());
  EXPECT_FALSE((*dec)->Decode({}).ok());
  // A predicted frame without the key frame before it.
  EXPECT_FALSE((*dec)->Decode(t.Frames()[1].data).ok());
}

}  // namespace
}  // namespace halvern::desktest
