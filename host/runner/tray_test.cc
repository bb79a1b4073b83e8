/*
 * Drives AppTray against a backend that records what it is given, with the real core class over a
 * fake bridge. Status documents go in at the bridge and are read back as the backend's tool tip,
 * first while the tray lives and then after it is gone.
 */
#include "host/runner/tray.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/channel/qt_main_queue.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/runner/runner_test_util.h"
#include "qvtime/clock.h"

namespace velmora::runner {
namespace {

class FakeTray final : public TrayBackend {
 public:
  void SetToolTip(const QString& text) override { tool_tip = text; }
  void SetEntries(std::vector<TrayEntry> e) override { entries = std::move(e); }
  void Show() override { shown = true; }
  bool SetIcon(const QIcon&) override { return true; }
  void Hide() override { shown = false; }
  void SetOnClick(std::function<void()>) override {}
  void Click(const QString& label) {
    for (auto& e : entries) {
      if (e.label == label) e.action();
    }
  }
  QString tool_tip;
  std::vector<TrayEntry> entries;
  bool shown = false;
};

TEST(AppTray, FollowsTheEngineStateAndRunsItsEntries) {
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto main = channel::NewQtMainQueue(clock);
  auto library = std::make_shared<core::FakeBridgeLibrary>();
  auto core = core::EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  FakeTray backend;
  int shows = 0, quits = 0;
  {
    // The inner scope ends the tray while the backend and core live on, so both can still be used
    // below.
    AppTray tray(backend, core, {[&] { shows++; }, [&] { quits++; }});
    EXPECT_TRUE(backend.shown);
    EXPECT_EQ(backend.tool_tip, "Velmora: Stopped");
    ASSERT_EQ(backend.entries.size(), 2u);
    backend.Click("Show Velmora");
    backend.Click("Quit Velmora");
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(quits, 1);

    core->EnsureBridge();
    core->InstallEngineListeners();
    library->Made()->EmitStatus(R"({"state":"Running","ipv4":"100.64.0.1"})");
    // Delivery goes through the main queue, so the events have to be pumped.
    EXPECT_TRUE(PumpUntil([&] { return backend.tool_tip == "Velmora: Running"; }))
        << backend.tool_tip.toStdString();
    // No state can be read from this, so the tool tip has to stay.
    tray.OnStatus("not json");
    EXPECT_EQ(backend.tool_tip, "Velmora: Running");
  }
  // Gone with the tray: later documents reach nothing.
  library->Made()->EmitStatus(R"({"state":"Stopped"})");
  // Gives a document still queued its chance to arrive; without this the check could pass too
  // early.
  QCoreApplication::processEvents();
  EXPECT_EQ(backend.tool_tip, "Velmora: Running");
}

}  // namespace
}  // namespace velmora::runner
