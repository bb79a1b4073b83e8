/*
 * Checks that channels live and die with their windows, and how the main window differs from a
 * child. The tests look up the channels by token through the host and pump events where Qt or the
 * main queue finishes the work later.
 */
#include "host/runner/window_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <memory>
#include <string>

#include "host/channel/qt_main_queue.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/halvern/halvern_plugin.h"
#include "host/runner/runner_test_util.h"
#include "host/runner/window_host_test_util.h"

namespace velmora::runner {
namespace {

using channel::MethodResult;

using WindowHostTest = WindowHostBed;

TEST_F(WindowHostTest, EveryWindowHasItsEngineChannelOnlyTheMainOneLaunchAtLogin) {
  auto host = MakeHost();
  EXPECT_FALSE(host->main_window()->isVisible());
  channel::Window* main_w = host->channels().Find(0);
  ASSERT_NE(main_w, nullptr);
  const int64_t child = host->OpenChild();
  EXPECT_NE(child, 0);
  EXPECT_NE(host->OpenChild(), child);
  channel::Window* child_w = host->channels().Find(child);
  ASSERT_NE(child_w, nullptr);

  EXPECT_EQ(CallAndWait(*main_w, kLaunchAtLoginChannel, "status"), MethodResult::Success(0));
  // The call goes to the child's own window, but nothing serves this channel there.
  EXPECT_EQ(CallAndWait(*child_w, kLaunchAtLoginChannel, "status"), MethodResult::NotImplemented());
  for (channel::Window* w : {main_w, child_w}) {
    EXPECT_EQ(CallAndWait(*w, core::kMethodChannel, "platformHint"), MethodResult::Success("linux"));
  }
}

TEST_F(WindowHostTest, ThePlaceholderShowsTheEngineState) {
  auto host = MakeHost();
  // The label belongs to the placeholder, which is used as long as no root factory is set.
  auto* state = host->main_window()->findChild<QLabel*>("engineState");
  ASSERT_NE(state, nullptr);
  // Listening made the bridge and asked for its status.
  ASSERT_TRUE(PumpUntil([&] { return library->Made() != nullptr; }));
  // The engine answers with the state it last reported, as a real one
  // does: the status asked for on listening can be read after the change.
  library->Made()->SetAnswer("status", R"({"state":"Running"})");
  library->Made()->EmitStatus(R"({"state":"Running"})");
  EXPECT_TRUE(PumpUntil([&] { return state->text() == "Running"; })) << state->text().toStdString();
}

TEST_F(WindowHostTest, AClosedChildTakesItsChannelsAlongButTheMainWindowOnlyHides) {
  auto host = MakeHost();
  host->ShowMain();
  const int64_t child = host->OpenChild();
  QWidget* child_widget = nullptr;
  // OpenChild answers a token, so the widget is found as the visible top-level window that is not
  // the main one.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != host->main_window() && w->isVisible()) child_widget = w;
  }
  ASSERT_NE(child_widget, nullptr);
  child_widget->close();
  // close() defers the deletion to the event loop, so the channels are still there until events
  // run.
  EXPECT_TRUE(PumpUntil([&] { return host->channels().Find(child) == nullptr; }));

  host->main_window()->close();
  EXPECT_FALSE(host->main_window()->isVisible());
  ASSERT_NE(host->channels().Find(0), nullptr);
  // Nothing is visible by now; with the child still open this would return without showing the
  // main window.
  host->RaiseIfNoneVisible();
  EXPECT_TRUE(host->main_window()->isVisible());
}

}  // namespace
}  // namespace velmora::runner
