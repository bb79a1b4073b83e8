// The main window's connection over a scripted engine: its running status
// documents drive the message upkeep.
#include "app/services/offline_services_test_util.h"
#include "app/window/main_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::window {
namespace {

using bridge::testing::FakeReply;

// `store` is declared before `prefs` and `messages` because their initialisers load from it. A
// test's tunnel is a local, so it goes before the stores it borrows.
struct MainConnectionTest : ::testing::Test {
  hosttest::TempDir tmp{"main-connection"};
  bridge::testing::FakeChannelHost fake;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs = state::AppPrefs::load(store);
  std::unique_ptr<state::PersistedMessagesStore> messages = state::PersistedMessagesStore::load(store);
  util::FakeUiClock clock;

  MainConnectionTest() {
    fake.Open(0);
    bridge::Halvern::Attach(fake.host(), "");
    services::ConfigureOffline(store, tmp.path());
  }
  // This body runs before the members are destroyed, so the engine is detached while `fake` still
  // exists.
  ~MainConnectionTest() override {
    services::AppServices::Release(0);
    bridge::Halvern::Attach(nullptr, "");
  }
  // Work run from one queue may add to the other, so both are run in turn; the fixed 20 rounds
  // keep a test from hanging on work that always queues more.
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      fake.RunPending();
      util::RunQueued();
    }
  }
};

TEST_F(MainConnectionTest, RunningDocumentsDrainTextsAndCountOfferedFiles) {
  fake.Script("meshMsgDrain", {FakeReply::Text(R"([{"payload":"hi","fromId":"p1","fromName":"one"}])"),
                               FakeReply::Text("[]")});
  // The second list has one entry, so the count expected at the end is 1, whatever the file's size
  // of 3.
  fake.Script("corvdropIncoming", {FakeReply::Text("[]"), FakeReply::Text(R"([{"name":"a.pdf","size":3}])")});
  std::unique_ptr<state::ControllerTunnel> tunnel = NewMainConnection(
      bridge::Halvern::instance(0), services::AppServices::of(0), *prefs, clock, *messages, bridge::TunnelStatus{});
  Pump();
  // The two documents differ only in `eventSeq`, and the pump after each lets its requests be
  // answered before the next arrives.
  for (int seq : {1, 2}) {
    ASSERT_TRUE(fake.Emit(0, R"({"state":"Running","ipv4":"100.64.0.7","eventSeq":)" + std::to_string(seq) + "}"));
    Pump();
  }
  // An assertion rather than an expectation, since the next line reads the first element.
  ASSERT_FALSE(messages->all().empty());
  EXPECT_EQ(messages->all()[0].text, "hi");
  EXPECT_EQ(tunnel->incomingWaiting(), 1);
}

}  // namespace
}  // namespace velmora::window
