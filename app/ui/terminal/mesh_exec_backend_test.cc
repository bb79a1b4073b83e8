// The window's backend over the engine client, against the fake engine's
// remote shells; and a tab's whole round trip through it.
#include "app/ui/terminal/mesh_exec_backend.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"
#include "app/ui/terminal/terminal_session.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;

struct HalvernMeshExecBackendTest : ::testing::Test {
  FakeChannelHost fake;
  std::optional<HalvernMeshExecBackend> backend;

  HalvernMeshExecBackendTest() {
    fake.Open(0);
    bridge::Halvern::Attach(fake.host(), "https://control.test");
    backend.emplace(bridge::Halvern::instance(0));
    bridge::testing::Terminal(fake);
  }
  ~HalvernMeshExecBackendTest() override { bridge::Halvern::Attach(nullptr, ""); }

  void Run() {
    for (int i = 0; i < 5; ++i) {
      fake.RunPending();
      QCoreApplication::processEvents();
    }
  }
  template <typename T, typename Start>
  T Get(Start start) {
    std::optional<T> got;
    start([&](T v) { got = std::move(v); });
    Run();
    EXPECT_TRUE(got.has_value());
    return got.value_or(T{});
  }
};

TEST_F(HalvernMeshExecBackendTest, RequestsReachTheEngineAndFailuresReadAsDrops) {
  bridge::MeshExecOpenRequest request;
  request.host = "nodeb";
  request.resumeToken = "resume-9";
  const auto opened = Get<bridge::MeshSessionResult>([&](auto done) { backend->open(request, nullptr, done); });
  ASSERT_TRUE(opened.error.empty());
  EXPECT_TRUE(opened.reset);  // an unknown token starts afresh
  EXPECT_FALSE(Get<ErrorText>([&](auto done) { backend->write(opened.sessionID, "aGk=", nullptr, done); }));
  const auto read = Get<bridge::MeshExecReadResult>([&](auto done) { backend->read(opened.sessionID, nullptr, done); });
  EXPECT_EQ(read.data, "aGk=");
  EXPECT_EQ(read.cursor, 2);
  backend->resize(opened.sessionID, 100, 30);
  Run();
  ASSERT_EQ(fake.CallsOf("meshExecResize").size(), 1u);
  EXPECT_EQ(Get<ErrorText>([&](auto done) { backend->terminate("nodeb", "resume-77", nullptr, done); }),
            "unknown session");

  fake.Script("meshExecOpenV2", {FakeReply::Error("embedded_error", "window gone")});
  fake.Script("meshExecRead", {FakeReply::Error("embedded_error", "window gone")});
  const auto failed = Get<bridge::MeshSessionResult>([&](auto done) { backend->open(request, nullptr, done); });
  EXPECT_EQ(failed.error, "RPC error");
  EXPECT_EQ(failed.sessionID, 0);
  const auto dropped = Get<bridge::MeshExecReadResult>([&](auto done) { backend->read(1, nullptr, done); });
  EXPECT_EQ(dropped.status, "disconnected");
  EXPECT_EQ(dropped.error, "RPC error");
  bool closed = false;
  backend->close(1, nullptr, [&] { closed = true; });
  Run();
  EXPECT_TRUE(closed);
}

TEST_F(HalvernMeshExecBackendTest, ATabTypesAndReadsItsEchoThroughTheEngine) {
  util::FakeUiClock clock;
  auto texts = l10n::lookupAppLocalizations(*l10n::ParseLocaleTag("en"));
  bridge::PeerInfo peer;
  peer.id = "node-b";
  peer.hostname = "nodeb";
  TerminalSessions sessions(std::make_shared<HalvernMeshExecBackend>(bridge::Halvern::instance(0)), peer,
                            std::make_shared<util::MemoryPrefStore>(), clock,
                            std::shared_ptr<const l10n::AppLocalizations>(std::move(*texts)), {});
  sessions.prepare();
  Run();
  TerminalTab& tab = *sessions.activeTab();
  ASSERT_TRUE(tab.established);
  tab.terminal->paste("hi €\n");
  Run();
  clock.Advance(50ms);
  Run();
  EXPECT_EQ(tab.terminal->cell(0, 3).text, U"€");
  EXPECT_EQ(tab.cursor, 7);
  // A tab always names its shell, so the open is the resuming kind.
  ASSERT_EQ(fake.CallsOf("meshExecOpenV2").size(), 1u);
}

}  // namespace
}  // namespace velmora::terminal
