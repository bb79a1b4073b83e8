// The capturer on a headless GNOME session: Mutter records the test's own
// Wayland client, the pictures go through the desk's encoder and FFmpeg's
// own decoder judges what comes out, and the pointer is reported apart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/basetest/temp_dir.h"
#include "base/mutex.h"
#include "host/halvern/desk/capture/desk_capturer.h"
#include "host/halvern/desk/capture/mutter_screen.h"
#include "host/testing/wayland/gnome_desktop.h"

namespace velmora::desk {
namespace {

using nlohmann::json;
using hosttest::PatternClient;
using Clock = std::chrono::steady_clock;

// Far beyond what a quiet machine needs; only stops a hang.
constexpr auto kHangGuard = std::chrono::seconds(15);

struct Delivered {
  halvern::Mutex mu;
  std::vector<Bytes> frames HV_GUARDED_BY(mu);
  std::vector<std::pair<Bytes, json>> cursors HV_GUARDED_BY(mu);
  std::vector<std::string> logs HV_GUARDED_BY(mu);

  template <typename F>
  bool WaitFor(F done) {
    for (auto until = Clock::now() + kHangGuard; Clock::now() < until;) {
      {
        halvern::MutexLock l(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// The last picture of a stream as FFmpeg decodes it, in RGB.
struct Decoded {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t Rgb(int x, int y) const {
    size_t at = (static_cast<size_t>(y) * width + x) * 3;
    auto c = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(rgb[at + i])); };
    return c(0) << 16 | c(1) << 8 | c(2);
  }
};

Decoded DecodeLast(const std::vector<Bytes>& frames, int width, int height) {
  halvern::basetest::TempDir dir("velmora-mutter-capture");
  std::string path = (dir / "stream.h264").string();
  {
    std::ofstream f(path, std::ios::binary);
    for (const Bytes& b : frames) f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string raw;
  if (FILE* p = popen(("ffmpeg -nostdin -v error -i " + path + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    while (size_t n = fread(buf, 1, sizeof buf, p)) raw.append(buf, n);
    pclose(p);
  }
  const size_t frame = static_cast<size_t>(width) * height * 3;
  if (raw.size() < frame) return {};
  return {width, height, raw.substr(raw.size() / frame * frame - frame, frame)};
}

bool Near(uint32_t got, uint32_t want) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

// Quadrant centres and points near the corners, away from where Mutter
// first puts the pointer.
constexpr std::pair<int, int> kSamples[] = {{320, 180}, {960, 180}, {320, 540}, {960, 540}, {60, 60}, {1240, 680}};

class MutterCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
    desktop_ = hosttest::GnomeDesktop::Start(&why);
    if (!desktop_) {
      if (why.find("is not installed") != std::string::npos) GTEST_SKIP() << why;
      FAIL() << why;
    }
    auto desk = MutterDesk::Connect();
    ASSERT_TRUE(desk.ok()) << desk.error().Message();
    desk_ = *desk;
    CapturerCallbacks cb;
    cb.on_frame = [this](std::span<const uint8_t> data, const std::string&) {
      halvern::MutexLock l(out_.mu);
      out_.frames.emplace_back(data.begin(), data.end());
    };
    cb.on_cursor = [this](std::span<const uint8_t> pixels, const std::string& meta) {
      halvern::MutexLock l(out_.mu);
      out_.cursors.emplace_back(Bytes(pixels.begin(), pixels.end()), json::parse(meta));
    };
    cb.on_log = [this](const std::string& line) {
      halvern::MutexLock l(out_.mu);
      out_.logs.push_back(line);
    };
    capturer_ = std::make_unique<DeskCapturer>(CapturerOptions{desk_->Opener(), nullptr, true}, std::move(cb));
  }

  void TearDown() override {
    capturer_.reset();
    desk_.reset();
    desktop_.reset();
  }

  std::vector<Bytes> Frames() {
    halvern::MutexLock l(out_.mu);
    return out_.frames;
  }

  std::string CursorReports() {
    halvern::MutexLock l(out_.mu);
    std::string all;
    for (const auto& [pixels, meta] : out_.cursors) all += std::to_string(pixels.size()) + " " + meta.dump() + "\n";
    return all;
  }

  // What the pictures so far decode to, once it shows the client's window
  // whole at the sample points (and at extra ones): Mutter plays its window
  // opening animation while something records.
  Decoded WaitForPattern(const std::vector<std::pair<int, int>>& extra = {}) {
    std::vector<std::pair<int, int>> points(std::begin(kSamples), std::end(kSamples));
    points.insert(points.end(), extra.begin(), extra.end());
    Decoded pic;
    for (auto until = Clock::now() + kHangGuard; Clock::now() < until;) {
      pic = DecodeLast(Frames(), 1280, 720);
      if (!pic.rgb.empty() && std::all_of(points.begin(), points.end(), [&](auto p) {
            return Near(pic.Rgb(p.first, p.second), desktop_->client->ColourAt(p.first, p.second));
          })) {
        return pic;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "the pattern never showed whole";
    for (auto [x, y] : points) {
      std::printf("%d,%d: %06x want %06x\n", x, y, pic.rgb.empty() ? 0 : pic.Rgb(x, y),
                  desktop_->client->ColourAt(x, y));
    }
    return pic;
  }

  std::unique_ptr<hosttest::GnomeDesktop> desktop_;
  std::shared_ptr<MutterDesk> desk_;
  Delivered out_;
  std::unique_ptr<DeskCapturer> capturer_;
};

TEST_F(MutterCapture, TheClientsPatternComesOutOfTheViewersDecoder) {
  json displays = json::parse(capturer_->ListDisplays());
  ASSERT_EQ(displays.size(), 1u) << displays;
  EXPECT_EQ(displays[0]["name"], "Meta-0");
  EXPECT_EQ(displays[0]["width"], 1280);
  EXPECT_EQ(displays[0]["height"], 720);
  EXPECT_EQ(displays[0]["primary"], true);
  // Nothing records for a display list.
  EXPECT_EQ(desk_->Active(), nullptr);

  auto info = capturer_->Start(R"({"DisplayID": )" + displays[0]["id"].dump() + "}");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  json doc = json::parse(*info);
  EXPECT_EQ(doc["Width"], 1280);
  EXPECT_EQ(doc["Height"], 720);
  EXPECT_EQ(doc["DisplayID"], displays[0]["id"]);
  Decoded pic = WaitForPattern();
  EXPECT_EQ(pic.width, 1280);
  capturer_->Stop();
  // A stopped capture lets go of Mutter's session.
  EXPECT_EQ(desk_->Active(), nullptr);
}

TEST_F(MutterCapture, ThePointerShapeTravelsApartFromTheVideo) {
  ASSERT_TRUE(capturer_->SetCompositeCursor(false).ok());
  auto info = capturer_->Start("{}");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  WaitForPattern();
  std::shared_ptr<MutterRecording> recording = desk_->Active();
  ASSERT_NE(recording, nullptr);
  // Over the client, which then shows its own pointer.
  ASSERT_TRUE(recording->session().PointerMotionAbsolute(400, 300).ok());
  // Mutter's pointer starts over the client, so it moves in it.
  ASSERT_TRUE(desktop_->client->WaitForEvent("motion 400 300", kHangGuard))
      << testing::PrintToString(desktop_->client->Events());
  constexpr size_t kShapeBytes = PatternClient::kPointerSide * PatternClient::kPointerSide * 4;
  json meta;
  Bytes shape;
  ASSERT_TRUE(out_.WaitFor([&]() HV_NO_THREAD_SAFETY_ANALYSIS {
    for (const auto& [pixels, m] : out_.cursors) {
      if (pixels.size() == kShapeBytes) shape = pixels;
      if (m["x"] == 400 && m["y"] == 300) meta = m;
    }
    return !shape.empty() && !meta.is_null();
  })) << "no 16x16 shape, or no report at (400, 300): " << CursorReports()
      << testing::PrintToString(desktop_->client->Events());
  EXPECT_EQ(meta["w"], PatternClient::kPointerSide);
  EXPECT_EQ(meta["h"], PatternClient::kPointerSide);
  EXPECT_EQ(meta["hx"], PatternClient::kPointerHotX);
  EXPECT_EQ(meta["hy"], PatternClient::kPointerHotY);
  // Straight BGRA magenta.
  EXPECT_EQ(shape[0], 0xff);
  EXPECT_EQ(shape[1], 0x00);
  EXPECT_EQ(shape[2], 0xff);
  EXPECT_EQ(shape[3], 0xff);

  // Position reports follow the pointer without the shape again.
  ASSERT_TRUE(recording->session().PointerMotionAbsolute(700, 500).ok());
  EXPECT_TRUE(out_.WaitFor([&]() HV_NO_THREAD_SAFETY_ANALYSIS {
    const auto& last = out_.cursors.back();
    return last.second["x"] == 700 && last.second["y"] == 500 && last.first.empty();
  }));
  // The pictures are the client's alone: no magenta where the pointer is.
  WaitForPattern({{700 + 2, 500 + 2}, {700 + 8, 500 + 6}});
}

TEST_F(MutterCapture, ALostCompositorIsReportedAsAStall) {
  auto info = capturer_->Start("{}");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  desktop_->client.reset();
  desktop_->session->KillCompositor();
  EXPECT_TRUE(out_.WaitFor([&]() HV_NO_THREAD_SAFETY_ANALYSIS {
    return std::find(out_.logs.begin(), out_.logs.end(),
                     "velmora: desk capture stalled: the display connection broke") != out_.logs.end();
  }));
  EXPECT_EQ(desk_->Active(), nullptr);
}

}  // namespace
}  // namespace velmora::desk
