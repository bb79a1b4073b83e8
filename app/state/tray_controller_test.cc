/*
 * Drives the tray through fakes for backend, tunnel, engine and clock, and checks what reaches the
 * backend and in which order the quit steps run. The fixture connects the fake engine before a
 * test builds its tray, and replies and events arrive only when the test runs the pending work.
 * The last test uses a real process and real time, because the guard does not use the clock of the
 * fixture.
 */
#include "app/state/tray_controller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/l10n/locale_support.h"
#include "app/state/tunnel_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::state {
namespace {

using bridge::TunnelState;
using bridge::testing::FakeReply;
using util::Pending;
using util::Unit;

// Keeps the last values set and counts the calls, so a test can tell that nothing was set from the
// same value being set again.
class FakeTray final : public runner::TrayBackend {
 public:
  void SetToolTip(const QString& text) override {
    tooltip = text;
    tooltips++;
  }
  void SetEntries(std::vector<runner::TrayEntry> e) override {
    entries = std::move(e);
    menus++;
  }
  void Show() override { shown = true; }
  bool SetIcon(const QIcon& icon) override { return icon_ok && !icon.isNull(); }
  void Hide() override { shown = false; }
  void SetOnClick(std::function<void()> fn) override { click = std::move(fn); }

  // Looks at top-level entries only, not at submenu children. The pointer refers into entries and
  // is invalid after the next SetEntries.
  const runner::TrayEntry* Find(const std::string& key) const {
    for (const runner::TrayEntry& e : entries) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }

  QString tooltip;
  int tooltips = 0;
  int menus = 0;
  bool shown = false;
  bool icon_ok = true;
  std::vector<runner::TrayEntry> entries;
  std::function<void()> click;
};

struct TrayTest : ::testing::Test {
  bridge::testing::FakeChannelHost fake;
  FakeTray backend;
  FakeTunnel tunnel;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<LocaleController> locale = LocaleController::load(store);
  util::FakeUiClock clock;
  bool visible = false;
  std::vector<std::string> log;
  std::optional<int> exit_code;

  TrayTest() {
    fake.Open(0);
    bridge::Halvern::Attach(fake.host(), "");
    // Answers the poll made during setup, so a test starts without viewers.
    fake.Script("deskStreamViewers", {FakeReply::Text(R"({"running":false,"viewers":[]})")});
    // Fixes the language, since the expected labels are English and must not depend on the
    // system's locale.
    util::WaitFor(locale->setLocale(l10n::ParseLocaleTag("en")));
  }
  // Detaches the engine while the fake host still exists; members are destroyed only after this
  // body.
  ~TrayTest() override { bridge::Halvern::Attach(nullptr, ""); }

  std::unique_ptr<TrayController> MakeTray() {
    TrayController::QuitSteps quit;
    quit.hostUiShutdown = [this] { log.push_back("hostUiShutdown"); return Pending<Unit>::Ready(Unit{}); };
    quit.closeAllSubWindows = [this] { log.push_back("closeAllSubWindows"); return Pending<Unit>::Ready(Unit{}); };
    quit.destroyWindow = [this] { log.push_back("destroyWindow"); };
    quit.exit = [this](int code) { exit_code = code; };
    // The guard thread sleeps in real time and would end the test process with code 0, which could
    // pass for success, so it is set far beyond the length of a run.
    quit.guard = std::chrono::hours(1);
    // Only hiding is logged, as it is one of the quit steps; showing just sets the flag.
    TrayController::Window window{[this] { visible = true; }, [this] { visible = false; log.push_back("hide"); },
                                  [this] { return visible; }};
    auto tray = TrayController::setup({backend, tunnel, *locale, bridge::Halvern::instance(0), clock, window,
                                       std::move(quit), [this] { log.push_back("onQuit"); }});
    // Delivers the reply to the setup poll before the test looks at anything.
    fake.RunPending();
    return tray;
  }
  void Viewers(const std::string& json) {
    fake.Emit(0, R"({"type":"deskViewers","viewers":)" + json + "}");
    fake.RunPending();
  }
};

TEST_F(TrayTest, UnchangedStatusSetsNothingAndConnectFollowsTheState) {
  auto tray = MakeTray();
  EXPECT_TRUE(backend.shown);
  EXPECT_EQ(backend.tooltip, QStringLiteral("Velmora — Disconnected"));
  // Taken after setup, so the checks below count only what the status change causes.
  const int tooltips = backend.tooltips, menus = backend.menus;
  tunnel.Set(TunnelState::stopped);
  EXPECT_EQ(backend.tooltips, tooltips);
  EXPECT_EQ(backend.menus, menus);

  // The order matters: each state has a menu signature different from the one before, so each case
  // forces a new menu. The last one leaves the tunnel stopped, which the checks after the loop
  // rely on.
  struct Case {
    TunnelState state;
    const char* label;
    bool enabled;
  } cases[] = {{TunnelState::starting, "Connect", false},   {TunnelState::running, "Disconnect", true},
               {TunnelState::needsLogin, "Connect", false}, {TunnelState::error, "Connect", true},
               {TunnelState::unknown, "Connect", false},    {TunnelState::stopped, "Connect", true}};
  for (const Case& c : cases) {
    tunnel.Set(c.state, "100.64.0.3");
    ASSERT_NE(backend.Find("connect"), nullptr);
    EXPECT_EQ(backend.Find("connect")->label, QString::fromUtf8(c.label));
    EXPECT_EQ(backend.Find("connect")->enabled, c.enabled) << c.label;
  }
  // The address is shown whenever the status has one, even when disconnected.
  EXPECT_EQ(backend.tooltip, QStringLiteral("Velmora — Disconnected (100.64.0.3)"));

  // While stopped the item shows the window and does not connect.
  tray->onTrayMenuItemClick("connect");
  EXPECT_TRUE(visible);
  backend.click();
  EXPECT_FALSE(visible) << "a click toggles the window";
}

TEST_F(TrayTest, ViewersSubmenuWithFullWidthParenthesesAndKick) {
  auto tray = MakeTray();
  // The first viewer has no viewOnly field and must get the plain label; the second gets the
  // full-width parentheses.
  Viewers(R"([{"sessionId":4,"name":"ana"},{"sessionId":9,"name":"bo","viewOnly":true}])");
  const runner::TrayEntry* sub = backend.Find("deskViewers");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->label, QStringLiteral("Viewing your screen (2)"));
  ASSERT_EQ(sub->children.size(), 2u);
  EXPECT_EQ(sub->children[0].label, QStringLiteral("ana — Disconnect"));
  EXPECT_EQ(sub->children[1].label, QStringLiteral("bo（View only）— Disconnect"));
  fake.Script("deskStreamKick", {FakeReply::Text(R"({"ok":true})")});
  // Runs the entry's own action, which covers the path from the key "deskKick:9" back to the
  // session number.
  sub->children[1].action();
  fake.RunPending();
  ASSERT_EQ(fake.CallsOf("deskStreamKick").size(), 1u);
  EXPECT_EQ(channel::Int64(fake.CallsOf("deskStreamKick")[0].arguments, "sessionId"), 9);
  // Neither key holds a number, so the count of kick calls must stay at 1.
  tray->onTrayMenuItemClick("deskKick:x");
  tray->onTrayMenuItemClick("deskKick:");
  fake.RunPending();
  EXPECT_EQ(fake.CallsOf("deskStreamKick").size(), 1u);
}

TEST_F(TrayTest, ALocaleSwitchRelabelsAtOnce) {
  auto tray = MakeTray();
  const int menus = backend.menus;
  ASSERT_TRUE(util::WaitFor(locale->setLocale(l10n::ParseLocaleTag("zh")))->ok());
  // Exactly one new menu: the locale change clears both remembered values but applies them in a
  // single pass.
  EXPECT_EQ(backend.menus, menus + 1);
  // Checks that the text is no longer English without fixing the translation; only the product
  // name prefix of the tool tip must stay.
  EXPECT_NE(backend.Find("quit")->label, QStringLiteral("Quit"));
  EXPECT_TRUE(backend.tooltip.startsWith(QStringLiteral("Velmora — "))) << backend.tooltip.toStdString();
  EXPECT_NE(backend.tooltip, QStringLiteral("Velmora — Disconnected"));
}

TEST_F(TrayTest, AHungDisconnectStopsAtItsLimitAndTheRestRuns) {
  auto tray = MakeTray();
  tunnel.hang_disconnect = true;
  visible = true;
  tray->onTrayMenuItemClick("quit");
  util::RunQueued();
  // Removing the icon and disconnecting write nothing to this log; they are checked through
  // backend.shown and the disconnect counter.
  EXPECT_EQ(log, (std::vector<std::string>{"onQuit", "hide", "hostUiShutdown"}));
  EXPECT_EQ(tunnel.disconnects, 1);
  EXPECT_FALSE(backend.shown) << "the icon went";
  // The disconnect limit is 10000 ms: at 9999 the log must still have its three entries, and one
  // millisecond more lets the remaining steps run.
  clock.Advance(std::chrono::milliseconds(9999));
  util::RunQueued();
  EXPECT_EQ(log.size(), 3u);
  clock.Advance(std::chrono::milliseconds(1));
  util::RunQueued();
  EXPECT_EQ(log, (std::vector<std::string>{"onQuit", "hide", "hostUiShutdown", "closeAllSubWindows", "destroyWindow"}));
  // Also shows that the sequence reached its end, since exit is called only after the last step.
  EXPECT_EQ(exit_code, 0);
}

TEST(QuitGuardTest, EndsAHungProcessWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the Qt threads are running
  // The child loops on pause(), which returns after a handled signal, so the guard is what ends it
  // with code 0.
  EXPECT_EXIT(
      {
        ArmQuitGuard(std::chrono::seconds(1));
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::state
