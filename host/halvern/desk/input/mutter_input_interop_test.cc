// A viewer's input messages on a headless GNOME session: through the
// injector and Mutter's remote-desktop session to the test's own Wayland
// client, which writes down what reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/halvern/desk/capture/mutter_screen.h"
#include "host/halvern/desk/input/capi_injector.h"
#include "host/halvern/desk/input/mutter_input.h"
#include "host/testing/wayland/gnome_desktop.h"

namespace velmora::desk {
namespace {

using ::testing::IsSupersetOf;

// Far beyond what a quiet machine needs; only stops a hang.
constexpr auto kHangGuard = std::chrono::seconds(15);

class MutterInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = hosttest::GnomeDesktop::Start(&why);
    if (!desktop_) {
      if (why.find("is not installed") != std::string::npos) GTEST_SKIP() << why;
      FAIL() << why;
    }
    auto desk = MutterDesk::Connect();
    ASSERT_TRUE(desk.ok()) << desk.error().Message();
    desk_ = *desk;
    injector_ = DeskInputInjector::New(std::make_unique<MutterInput>(desk_), halvern::logger::Logf());
  }

  // Records the one monitor until the client's window shows whole there:
  // Mutter plays its opening animation only while something records, and
  // positions land on the window only once it is in place.
  void Record() {
    auto monitors = MutterMonitors(desk_->bus());
    ASSERT_TRUE(monitors.ok() && !monitors->empty());
    auto recording = desk_->Record(monitors->front());
    ASSERT_TRUE(recording.ok()) << recording.error().Message();
    recording_ = *recording;
    for (auto until = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < until;) {
      auto pic = recording_->stream().TakePicture();
      if (pic.ok() && Shows(*pic)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the client's window never showed whole";
  }

  bool Shows(const BgrxImage& pic) {
    for (auto [x, y] : {std::pair{40, 40}, {1240, 40}, {40, 680}, {1240, 680}}) {
      const uint8_t* p = pic.data + static_cast<size_t>(y) * pic.stride + x * 4;
      uint32_t rgb = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
      if (rgb != desktop_->client->ColourAt(x, y)) return false;
    }
    return true;
  }

  void Inject(const std::string& msg) {
    halvern::Error e = injector_->Inject(msg);
    ASSERT_FALSE(e) << e.Message();
  }

  void ExpectReceived(const std::vector<std::string>& events) {
    for (const std::string& e : events) {
      EXPECT_TRUE(desktop_->client->WaitForEvent(e, kHangGuard))
          << "no " << e << " in " << testing::PrintToString(desktop_->client->Events());
    }
  }

  std::unique_ptr<hosttest::GnomeDesktop> desktop_;
  std::shared_ptr<MutterDesk> desk_;
  std::shared_ptr<MutterRecording> recording_;
  std::unique_ptr<DeskInputInjector> injector_;
};

TEST_F(MutterInputTest, NothingIsPostedWhileNothingRecords) {
  MutterInput input(desk_);
  EXPECT_FALSE(input.MayPost());
  Inject(R"({"t":"hid.key","usb":4})");
  Record();
  EXPECT_TRUE(input.MayPost());
  recording_.reset();
  EXPECT_FALSE(input.MayPost());
}

TEST_F(MutterInputTest, KeysTextAndThePointerReachTheClient) {
  Record();
  Inject(R"({"t":"hid.key","usb":4})");  // a
  Inject(R"({"t":"hid.key","usb":4,"ev":"up"})");
  ExpectReceived({"key 30 1", "key 30 0"});
  Inject(R"({"t":"hid.unicode","text":"hi"})");
  ExpectReceived({"key 35 1", "key 35 0", "key 23 1", "key 23 0"});

  Inject(R"({"t":"hid.mouse","x":400,"y":300})");
  ExpectReceived({"motion 400 300"});
  Inject(R"({"t":"hid.mouse","x":410,"y":305,"btn":0,"ev":"down"})");
  Inject(R"({"t":"hid.mouse","x":410,"y":305,"btn":0,"ev":"up"})");
  Inject(R"({"t":"hid.mouse","x":410,"y":305,"btn":1,"ev":"down"})");
  Inject(R"({"t":"hid.mouse","x":410,"y":305,"btn":1,"ev":"up"})");
  ExpectReceived({"motion 410 305", "button 272 1", "button 272 0", "button 273 1", "button 273 0"});
  // Positive dy scrolls up, positive dx left: one step each.
  Inject(R"({"t":"hid.scroll","dy":1})");
  Inject(R"({"t":"hid.scroll","dx":-1})");
  ExpectReceived({"axis 0 -1", "axis 1 1"});
}

TEST_F(MutterInputTest, ModifiersAreTheOnesPressedHere) {
  Record();
  // Shift held around the key, and let go after it.
  Inject(R"({"t":"hid.key","usb":4,"mods":["shift"]})");
  ExpectReceived({"key 42 1", "key 30 1", "key 42 0"});
  MutterInput input(desk_);
  input.Key(29, true);
  EXPECT_EQ(input.HeldModifierKeys(), std::vector<uint16_t>{29});
  input.Key(29, false);
  EXPECT_TRUE(input.HeldModifierKeys().empty());
  EXPECT_FALSE(input.CapsLockOn());
  input.Key(58, true);
  input.Key(58, false);
  EXPECT_TRUE(input.CapsLockOn());
}

}  // namespace
}  // namespace velmora::desk
