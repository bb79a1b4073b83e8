// Ctrl+C typed in the viewer, all the way to an X display: the viewer's
// messages for each host OS go through the X11 host's injector into Xvfb,
// and an X client reads back which keys arrived. A Linux or Windows host
// gets Control; a macOS host gets the key it presses Command with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/desk/desk_test_util.h"
#include "host/halvern/desk/input/hid_message.h"
#include "host/halvern/desk/input/x11_event_recorder_test_util.h"
#include "host/halvern/desk/input/x11_input.h"
#include "host/testing/xvfb_display.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using ::testing::ElementsAre;

constexpr uint32_t Key(uint32_t id) { return kKeyboardPage | id; }
constexpr uint32_t kC = 6;

struct DeskKeysX11Test : test::DeskPageFixture {
  void SetUp() override {
    std::string why;
    xvfb = hosttest::XvfbDisplay::Start({"-screen", "0", "800x600x24"}, &why);
    if (!xvfb) GTEST_SKIP() << "no X server: " << why;
    input = X11Input::Connect(xvfb->display().c_str(), &why);
    ASSERT_TRUE(input) << why;
    ASSERT_TRUE(input->MayPost());
    recorder.emplace(xvfb->display());
    ASSERT_TRUE(recorder->Open());
    dispatcher.emplace(*input, nullptr, halvern::logger::Logf());
  }

  // A session whose host reports platform in its welcome.
  void OpenSession(const std::string& peerOs, const std::string& platform) {
    page.reset();
    fake.Script("deskStreamConnect", {FakeReply::Text(util::DumpJson(
                                         {{"ok", true}, {"sessionId", 1}, {"textureId", 42}, {"width", 1920},
                                          {"height", 1080}, {"platform", platform}}))});
    Open(peerOs);
    ASSERT_TRUE(page->state()._session);
    Sent();
  }

  // What the viewer sent since the last call, injected into the display.
  void InjectSent() {
    for (const util::Json& m : Sent()) ASSERT_FALSE(dispatcher->Inject(util::DumpJson(m))) << util::DumpJson(m);
  }

  std::unique_ptr<hosttest::XvfbDisplay> xvfb;
  std::unique_ptr<X11Input> input;
  std::optional<EventRecorder> recorder;
  std::optional<HidDispatcher> dispatcher;
};

TEST_F(DeskKeysX11Test, CtrlCArrivesAsTheHostsOwnShortcut) {
  // Keycodes and keysyms of Xvfb's default map: Control_L 37 (ffe3),
  // Super_L 133 (ffeb), c 54 (63); the state holds Control (4) or Mod4 (40).
  const struct {
    const char* viewer;
    const char* peerOs;
    const char* platform;
    std::vector<std::string> arrived;
  } cases[] = {
      {"linux", "linux", "linux", {"key 37 0 ffe3", "key 54 4 63"}},
      {"linux", "windows", "windows", {"key 37 0 ffe3", "key 54 4 63"}},
      {"linux", "macOS", "darwin", {"key 133 0 ffeb", "key 54 40 63"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.viewer) + " viewer, " + c.platform + " host");
    OpenSession(c.peerOs, c.platform);
    page->_onKeyEvent({KeyPhase::kPress, Key(kUsageLeftCtrl), {}});
    page->_onKeyEvent({KeyPhase::kPress, Key(kC), {}});
    page->_onKeyEvent({KeyPhase::kRelease, Key(kC), {}});
    page->_onKeyEvent({KeyPhase::kRelease, Key(kUsageLeftCtrl), {}});
    InjectSent();
    EXPECT_EQ(recorder->Take(c.arrived.size()), c.arrived);
  }
}

}  // namespace
}  // namespace velmora::desk
