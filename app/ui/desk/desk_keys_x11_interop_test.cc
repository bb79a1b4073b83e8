// Ctrl+C typed in the viewer, all the way to an X display: the viewer's
// messages for each host OS go through the X11 host's injector into Xvfb,
// and an X client reads back which keys arrived. A Linux or Windows host
// gets Control; a macOS host gets the key it presses Command with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/desk/desk_test_util.h"
#include "host/halvern/desk/input/x11_event_recorder_test_util.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;

constexpr uint32_t Key(uint32_t id) { return kKeyboardPage | id; }
constexpr uint32_t kC = 6;

struct DeskKeysX11Test : test::DeskPageFixture {
  void SetUp() override {
    bool noServer = false;
    const std::string why = rig.Start(&noServer);
    if (noServer) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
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
    for (const util::Json& m : Sent()) ASSERT_FALSE(rig.dispatcher->Inject(util::DumpJson(m))) << util::DumpJson(m);
  }

  X11InputRig rig;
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
    EXPECT_EQ(rig.recorder->Take(c.arrived.size()), c.arrived);
  }
}

}  // namespace
}  // namespace velmora::desk
