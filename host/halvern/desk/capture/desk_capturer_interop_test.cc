// The capturer against a private Xvfb, with the X tools and FFmpeg's own
// decoder as the judges of what it sends.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "host/halvern/desk/capture/desk_capturer.h"
#include "host/halvern/desk/capture/x11_screen.h"
#include "host/testing/xvfb_display.h"

namespace velmora::desk {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Returns standard output alone. The exit status is dropped, and a shell that cannot be started
// looks like a command that printed nothing.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTools() {
  // Each missing tool prints its name, so empty output means that all four were found.
  return Shell("for t in xsetroot xdotool ffprobe ffmpeg; do command -v $t >/dev/null || echo $t; done").empty();
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct SentFrame {
  Bytes data;
  json meta;
};
struct SentCursor {
  // A count is enough here: 0 marks a report of the position without a shape.
  size_t pixels;
  json meta;
};

// What the capturer handed out, for the test thread to read.
struct Outbox {
  halvern::Mutex mu;
  std::vector<SentFrame> frames HV_GUARDED_BY(mu);
  std::vector<SentCursor> cursors HV_GUARDED_BY(mu);
  std::vector<std::string> logs HV_GUARDED_BY(mu);

  // The readers return copies, so a test can check them at leisure while the capturer's threads go
  // on adding under the lock.
  std::vector<SentFrame> Frames() {
    halvern::MutexLock l(mu);
    return frames;
  }
  std::vector<SentCursor> Cursors() {
    halvern::MutexLock l(mu);
    return cursors;
  }
  std::vector<std::string> Logs() {
    halvern::MutexLock l(mu);
    return logs;
  }
};

// Gives each test a server and a capturer wired to the outbox. The capturer is built but not
// started, so a test can prepare the screen before its own Start.
class DeskCaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override { Launch({"-screen", "0", "1920x1080x24"}); }

  void Launch(const std::vector<std::string>& args) {
    // A skip inside SetUp also keeps the test body from running, so the bodies may use server_ and
    // capturer_ without checking them.
    if (!HaveTools()) GTEST_SKIP() << "needs xsetroot, xdotool, ffprobe and ffmpeg";
    std::string why;
    server_ = hosttest::XvfbDisplay::Start(args, &why);
    if (!server_) GTEST_SKIP() << why;
    display_ = std::make_unique<hosttest::ScopedDisplay>(server_->display());
    CapturerCallbacks cb;
    cb.on_frame = [this](std::span<const uint8_t> data, const std::string& meta) {
      halvern::MutexLock l(out_.mu);
      out_.frames.push_back({Bytes(data.begin(), data.end()), json::parse(meta)});
    };
    cb.on_cursor = [this](std::span<const uint8_t> pixels, const std::string& meta) {
      halvern::MutexLock l(out_.mu);
      out_.cursors.push_back({pixels.size(), json::parse(meta)});
    };
    cb.on_log = [this](const std::string& line) {
      halvern::MutexLock l(out_.mu);
      out_.logs.push_back(line);
    };
    // The null clock makes the capturer use its steady clock; true asks for the real threads.
    capturer_ = std::make_unique<DeskCapturer>(CapturerOptions{OpenX11Screen, nullptr, true}, std::move(cb));
  }

  void TearDown() override {
    // The capturer goes first: its destructor joins the threads that use the display and write to
    // the outbox.
    capturer_.reset();
    display_.reset();
    server_.reset();
  }

  // The frames so far as one .h264 file.
  std::string WriteStream() {
    // The process id keeps test processes that run side by side from sharing a file.
    std::string path = ::testing::TempDir() + "desk-" + std::to_string(getpid()) + ".h264";
    std::ofstream f(path, std::ios::binary);
    // Annex B frames carry their own start codes, so writing them one after another gives a
    // playable stream.
    for (const auto& fr : out_.Frames()) f.write(reinterpret_cast<const char*>(fr.data.data()), fr.data.size());
    return path;
  }

  // The last 1920 × 1072 frame of a stream as FFmpeg decodes it into RGB.
  struct DecodedFrame {
    std::string rgb;  // empty when nothing decoded
    std::array<int, 3> Pixel(int x, int y) const {
      if (rgb.empty()) return {-1, -1, -1};
      // Rows follow each other at three bytes a pixel: (100, 900) starts at (900 * 1920 + 100) * 3
      // = 5184300.
      size_t at = (static_cast<size_t>(y) * 1920 + x) * 3;
      // The casts matter where char is signed: a full 255 would otherwise read as -1.
      return {static_cast<uint8_t>(rgb[at]), static_cast<uint8_t>(rgb[at + 1]), static_cast<uint8_t>(rgb[at + 2])};
    }
  };
  DecodedFrame DecodeLast(const std::string& path) {
    std::string raw = Shell("ffmpeg -nostdin -v error -i " + path + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    constexpr size_t kFrame = 1920 * 1072 * 3;
    if (raw.size() < kFrame) return {};
    // The division rounds down to whole frames. With three frames decoded, the last one starts at
    // 3 * kFrame - kFrame, which is 2 * kFrame.
    return {raw.substr(raw.size() / kFrame * kFrame - kFrame, kFrame)};
  }

  std::unique_ptr<hosttest::XvfbDisplay> server_;
  std::unique_ptr<hosttest::ScopedDisplay> display_;
  Outbox out_;
  std::unique_ptr<DeskCapturer> capturer_;
};

// First NAL unit types of an Annex B frame, in order.
std::vector<int> NalTypes(const Bytes& b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    // Matches the three-byte start code, which is also the tail of the four-byte one. The low five
    // bits of the next byte are the H.264 unit type. Annex B escapes this pattern inside units, so
    // payload bytes do not match by chance.
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) types.push_back(b[i + 3] & 0x1F);
  }
  return types;
}

TEST_F(DeskCaptureX11, KeyFramesOnlyFirstAndOnRequestInFullRange) {
  Shell("xsetroot -solid red");
  auto info = capturer_->Start("{}");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  json doc = json::parse(*info);
  EXPECT_EQ(doc["Width"], 1920);
  EXPECT_EQ(doc["Height"], 1072);
  EXPECT_EQ(doc["EncodeCodecs"], json::array({"h264"}));
  EXPECT_NE(doc["DisplayID"], 0);
  Sleep(1);
  // The number of frames so far is also the index of the next one, which is expected to be the
  // requested key frame.
  size_t before_request = out_.Frames().size();
  capturer_->RequestKeyframe();
  Sleep(1);
  capturer_->Stop();
  auto frames = out_.Frames();
  ASSERT_GT(frames.size(), before_request);
  for (size_t i = 0; i < frames.size(); ++i) {
    bool want_key = i == 0 || i == before_request;
    EXPECT_EQ(frames[i].meta["k"], want_key) << "frame " << i;
    std::vector<int> types = NalTypes(frames[i].data);
    ASSERT_FALSE(types.empty());
    if (want_key) {
      ASSERT_GE(types.size(), 3u);
      // Types 7 and 8 are the sequence and picture parameter sets. A decoder needs both before it
      // can start at a key frame.
      EXPECT_EQ(types[0], 7) << "frame " << i;
      EXPECT_EQ(types[1], 8) << "frame " << i;
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << "frame " << i;
    }
  }
  std::string path = WriteStream();
  // ffprobe prints one line for each decoded frame, in order. Comparing the whole text checks the
  // number of frames as well as which ones are key frames.
  std::string probe = Shell("ffprobe -v error -show_frames " + path + " | grep '^key_frame='");
  std::string want;
  for (size_t i = 0; i < frames.size(); ++i) {
    want += (i == 0 || i == before_request) ? "key_frame=1\n" : "key_frame=0\n";
  }
  EXPECT_EQ(probe, want);
  // Away from the pointer, which Xvfb puts in the middle.
  auto px = DecodeLast(path).Pixel(100, 900);
  std::printf("decoded red: %d %d %d\n", px[0], px[1], px[2]);
  // The slack of 6 leaves room for the colour conversion and the lossy coding.
  EXPECT_NEAR(px[0], 255, 6);
  EXPECT_NEAR(px[1], 0, 6);
  EXPECT_NEAR(px[2], 0, 6);
  std::remove(path.c_str());
}

// Draws changing noise into a corner of the root window at about 60 Hz.
class NoisePainter {
 public:
  // stop_ is declared before thread_, so it is initialised by the time the thread first reads it.
  NoisePainter() : thread_([this] { Run(); }) {}
  ~NoisePainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    // A null name makes xcb take the display from the environment, so the painter must be created
    // while the fixture's display is in place.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    constexpr int kSide = 256;
    // A few pictures made up front and shown in turn: cheap to paint, never the same twice running.
    std::vector<std::vector<uint8_t>> pictures(8, std::vector<uint8_t>(kSide * kSide * 4));
    // The fixed seed gives the same noise on every run, which keeps the bitrate figures
    // comparable.
    std::mt19937 rng(7);
    for (auto& px : pictures) {
      for (auto& b : px) b = static_cast<uint8_t>(rng());
    }
    for (size_t n = 0; !stop_; ++n) {
      const auto& px = pictures[n % pictures.size()];
      // The picture covers 100 to 355 on both axes, so it fits the 640x480 screen as well.
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kSide, kSide, 100, 100, 0, 24, px.size(), px.data());
      SyncWithServer(c);
      Sleep(1.0 / 60);
    }
    xcb_disconnect(c);
  }
  static void SyncWithServer(xcb_connection_t* c) {
    // The reply comes after the server has handled the requests before it, so this both flushes
    // the picture and waits for it. Without the round trip, pictures could pile up in the
    // connection. The caller owns the reply, hence the free.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts just the frames that arrive during the wait; `bytes` covers the same frames, so rate and
// size can be compared.
double FramesPerSecond(Outbox& out, double seconds, size_t* bytes) {
  size_t n0 = out.Frames().size();
  Sleep(seconds);
  auto frames = out.Frames();
  *bytes = 0;
  for (size_t i = n0; i < frames.size(); ++i) *bytes += frames[i].data.size();
  return (frames.size() - n0) / seconds;
}

// A small screen, so that encoding keeps up under the sanitizers too.
class DeskCaptureX11Small : public DeskCaptureX11 {
 protected:
  void SetUp() override { Launch({"-screen", "0", "640x480x24"}); }
};

TEST_F(DeskCaptureX11Small, PacesStillAndBusyScreensAndFollowsTheBitrate) {
  ASSERT_TRUE(capturer_->Start(R"({"MaxFPS":30,"InitialBitrate":4000000})").ok());
  Sleep(0.5);
  size_t bytes = 0;
  double still = FramesPerSecond(out_, 3, &bytes);
  std::printf("still screen: %.2f frames/s\n", still);
  // A still screen sends one frame a second. Over three seconds these bounds accept 2 to 5 frames,
  // which allows for where the window falls.
  EXPECT_GE(still, 0.6);
  EXPECT_LE(still, 1.7);
  // Lives until the test ends, so both bitrate measurements see the same kind of picture.
  NoisePainter noise;
  Sleep(0.5);
  size_t fast_bytes = 0, slow_bytes = 0;
  double busy = FramesPerSecond(out_, 2, &fast_bytes);
  // Times 8 for bits, divided by 2 seconds and by 1000: 1000000 bytes print as 4000 kbit/s.
  std::printf("noise: %.1f frames/s, %.0f kbit/s at 4 Mbit/s\n", busy, fast_bytes * 8 / 2000.0);
  EXPECT_GE(busy, 10);  // a busy machine encodes slower; above the budget never
  // The budget is 30; over two seconds the bound allows 66 frames.
  EXPECT_LE(busy, 33);
  ASSERT_FALSE(capturer_->SetBitrate(1000000));
  Sleep(0.5);
  FramesPerSecond(out_, 2, &slow_bytes);
  std::printf("noise: %.0f kbit/s at 1 Mbit/s\n", slow_bytes * 8 / 2000.0);
  // The bitrate was cut to a quarter, but half the bytes is enough to pass, since rate control
  // does not hit its target exactly.
  EXPECT_LE(slow_bytes * 2, fast_bytes);
}

// Waits up to `seconds` for pred over the outbox; the figure is printed.
template <typename Pred>
bool WaitFor(double seconds, Pred pred) {
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (pred()) {
      std::printf("waited %.2f s\n", std::chrono::duration<double>(Clock::now() - start).count());
      return true;
    }
    Sleep(0.02);
  }
  return false;
}

TEST_F(DeskCaptureX11, ReportsThePointerApart) {
  ASSERT_TRUE(capturer_->Start("{}").ok());
  // Done while the capture runs, so the reporter starts within this call.
  ASSERT_FALSE(capturer_->SetCompositeCursor(false));
  Shell("xdotool mousemove 300 200");
  ASSERT_TRUE(WaitFor(3, [&] {
    for (const auto& c : out_.Cursors())
      if (c.meta["x"] == 300 && c.meta["y"] == 200) return true;
    return false;
  }));
  auto with_pixels = [&] {
    size_t n = 0;
    for (const auto& c : out_.Cursors()) n += c.pixels > 0;
    return n;
  };
  // Taken before the cursor changes, so that the shapes already reported do not satisfy the wait
  // below.
  size_t shapes = with_pixels();
  Shell("xsetroot -cursor_name xterm");
  ASSERT_TRUE(WaitFor(3, [&] { return with_pixels() > shapes; }));
  Sleep(0.3);
  // Shapes are fetched about every 32 ms, so some nine more fetches fit into the 0.3 s. The same
  // shape must not be reported again by them.
  EXPECT_EQ(with_pixels(), shapes + 1);
  auto last = out_.Cursors().back();
  EXPECT_GT(last.meta["w"], 0);
  capturer_->Stop();
  size_t after_stop = out_.Cursors().size();
  Sleep(0.1);
  EXPECT_EQ(out_.Cursors().size(), after_stop);
}

TEST_F(DeskCaptureX11, CompositesThePointerIntoTheVideo) {
  Shell("xsetroot -solid red");
  Shell("xdotool mousemove 500 500");
  ASSERT_TRUE(capturer_->Start("{}").ok());
  Sleep(0.5);
  // Nothing but the pointer changes now, so the new position reaches the video just because a
  // moved pointer counts as a change.
  Shell("xdotool mousemove 600 400");
  Sleep(1);
  capturer_->Stop();
  std::string path = WriteStream();
  // The default X cursor is black around its hot spot; search a small box.
  DecodedFrame last = DecodeLast(path);
  bool found = false;
  for (int dy = -8; dy <= 8 && !found; dy += 2) {
    for (int dx = -8; dx <= 8 && !found; dx += 2) {
      // The 1080 rows are encoded as 1072, so y 400 lands at 400 * 1072 / 1080, about 397. The
      // width is unchanged and x stays 600. Red is near 255 in the background, so a low value
      // means the pointer.
      auto px = last.Pixel(600 + dx, 397 + dy);
      found = px[0] < 128;
    }
  }
  EXPECT_TRUE(found);
  // Shows that the background is still red, so a picture that is dark all over would not pass.
  EXPECT_NEAR(last.Pixel(100, 900)[0], 255, 6);
  std::remove(path.c_str());
}

TEST_F(DeskCaptureX11, LostDisplayIsLoggedAndStopSucceeds) {
  ASSERT_TRUE(capturer_->Start("{}").ok());
  Sleep(0.3);
  // The capturer is still running, so its next ticks meet a dead connection.
  server_->Kill();
  EXPECT_TRUE(WaitFor(10, [&] {
    for (const auto& l : out_.Logs())
      if (l.rfind("velmora: desk capture stalled: ", 0) == 0) return true;
    return false;
  }));
  // The capture thread has no screen by now and keeps trying to reopen one; Stop must still be
  // able to join it.
  capturer_->Stop();
}

TEST(DeskCaptureX11Open, SixteenBitDisplayIsRefused) {
  std::string why;
  auto server = hosttest::XvfbDisplay::Start({"-screen", "0", "640x480x16"}, &why);
  if (!server) GTEST_SKIP() << why;
  hosttest::ScopedDisplay display(server->display());
  // No callbacks are set, which the capturer allows: it tests each one before calling it.
  DeskCapturer capturer(CapturerOptions{OpenX11Screen, nullptr, true}, {});
  auto info = capturer.Start("{}");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(CaptureErrorCode(info.error()), 1);
  EXPECT_EQ(info.error().Message(), "cannot capture the display: its pixel format is not 32-bit BGRX");
  // After a refused Start there is no thread to join, and Stop must simply return; the destructor
  // then calls it once more.
  capturer.Stop();
}

TEST(DeskCaptureX11Open, UnopenableDisplayIsCodeOne) {
  hosttest::ScopedDisplay nowhere(":65001");
  auto screen = OpenX11Screen();
  ASSERT_FALSE(screen.ok());
  EXPECT_EQ(CaptureErrorCode(screen.error()), 1);
  // Looks for a part of the message, so the rest of its wording may vary.
  EXPECT_NE(screen.error().Message().find("cannot open display"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desk
