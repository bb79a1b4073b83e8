// The viewer against a real desk host on the test bed: A connects to B,
// B's synthetic capturer streams, A's decoding sink shows the pictures in
// order; statistics, input, kicks and the closes work on the live session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {
namespace {
namespace viewer_session_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DeskViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    t.capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host())](std::span<const uint8_t> f, const std::string& m) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, m);
    });
  }
  // The viewer's sessions end while the clocks still move: a decode task
  // waiting for a playout time needs its clock.
  void TearDown() override { viewer()->CloseAllDeskStreams(); }
  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<Bridge> viewer() { return t.a.b; }
  std::string hostAddr() { return t.mesh.b()->addr().String(); }

  // The decoded pictures of the session, in arrival order.
  std::vector<uint32_t> Pictures() {
    std::vector<uint32_t> out;
    for (const desktest::SinkFrame& f : t.sink->Frames()) {
      if (f.index) out.push_back(*f.index);
    }
    return out;
  }

  int64_t Packets() {
    const std::string stats = viewer()->DeskStreamStats(1);
    const size_t at = stats.find(R"("packets":)");
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + 10));
  }

  desktest::TwoBridges t{{.drive_clocks = true}};
};

TEST_F(DeskViewerSessionTest, PicturesArriveInOrderAndTheCloseStopsTheSink) {
  const std::string init = viewer()->DeskStreamConnect(hostAddr(), "", false);
  ASSERT_NE(init.find(R"("ok":true,"sessionId":1,"textureId":1,"codec":"h264","width":1280,"height":720)"),
            std::string::npos)
      << init;

  const auto start = std::chrono::steady_clock::now();
  // Software encoding under a sanitizer runs at about 12 frames a second;
  // the bound is three times what that needs.
  while (Pictures().size() < 300 && std::chrono::steady_clock::now() - start < seconds(75)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(Pictures().size(), 300u);
  std::printf("300 pictures in %lld ms\n", static_cast<long long>(std::chrono::duration_cast<milliseconds>(
                                                                      std::chrono::steady_clock::now() - start)
                                                                      .count()));
  const std::vector<uint32_t> pics = Pictures();
  for (size_t i = 1; i < pics.size(); ++i) ASSERT_GT(pics[i], pics[i - 1]) << "at " << i;

  const std::string stats = viewer()->DeskStreamStats(1);
  EXPECT_NE(stats.find(R"({"ok":true,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("transport":"udp","relayed":false,"migratedDirect":false)"), std::string::npos) << stats;

  EXPECT_EQ(viewer()->DeskStreamClose(1), R"({"ok":true})");
  EXPECT_TRUE(t.sink->calls.Called("Stop"));
  EXPECT_EQ(viewer()->DeskStreamStats(1).find(R"({"ok":false,"rtt":0)"), 0u);
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"hid.key"})"), R"({"ok":false,"error":"session not found"})");
  // The host sees the viewer go.
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    MutexLock l(host()->DeskHostForTest()->mu);
    return host()->DeskHostForTest()->sessions.empty();
  }));
}

// A node that keeps 32 connections on each desk port without a hello
// holds only its few pending slots: another node's viewer opens its
// session at once.
TEST_F(DeskViewerSessionTest, IdleConnectionsOfOneNodeLeaveAnotherItsViewer) {
  std::vector<std::shared_ptr<netio::Conn>> idle;
  for (uint16_t port : {kDeskCtlPort, kDeskVideoTCPPort}) {
    for (int i = 0; i < 32; ++i) {
      Result<std::shared_ptr<netio::Conn>> c =
          t.mesh.c()->Dial(Background(), "tcp", Sprintf("%s:%d", hostAddr(), port));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      idle.push_back(*c);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string init = viewer()->DeskStreamConnect(hostAddr(), "", false);
  ASSERT_NE(init.find(R"("ok":true,"sessionId":1)"), std::string::npos) << init;
  std::printf("viewer's session open %lld ms after another node's %zu idle connections\n",
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
              idle.size());
  EXPECT_EQ(viewer()->DeskStreamClose(1), R"({"ok":true})");
}

TEST_F(DeskViewerSessionTest, AKickIsReportedOnceThenTheSessionIsUnknown) {
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  ASSERT_NE(host()->DeskStreamKick(1).find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return viewer()->DeskStreamStats(1).find("kicked") != std::string::npos; }));
  EXPECT_NE(viewer()->DeskStreamStats(1).find(R"("error":"session not found")"), std::string::npos);
  // A kicked device is refused at once.
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false),
            R"({"ok":false,"kicked":true,"error":"kicked by host"})");
}

TEST_F(DeskViewerSessionTest, InputIsSentUnlessViewOnlyAndDownClosesEverything) {
  const std::string init = viewer()->DeskStreamConnectOpts(hostAddr(), "", 0, false, true, false);
  ASSERT_NE(init.find(R"("ok":true)"), std::string::npos) << init;
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"hid.key","down":true,"usage":4})"), R"({"ok":true})");
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"ctl.display_select","display":1})"), R"({"ok":true})");
  ASSERT_TRUE(bridgetest::WaitUntil([&] {
    return t.a.BackendLog().find("dropped hid.key in view-only mode") != std::string::npos;
  }));
  EXPECT_EQ(viewer()->DeskStreamSetViewOnly(1, false), R"({"ok":true})");
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"hid.key","down":true,"usage":4})"), R"({"ok":true})");
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !t.hid->Injected().empty(); }));
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, "{not json").find(R"({"ok":false,"error":"json: invalid raw value)"), 0u);
  EXPECT_EQ(viewer()->DeskStreamSendInput(1, R"({"t":"audio.mute"})"),
            R"({"ok":false,"error":"audio.mute missing muted"})");

  ASSERT_FALSE(viewer()->Down());
  EXPECT_EQ(viewer()->DeskStreamStats(1).find(R"({"ok":false)"), 0u);
  EXPECT_TRUE(t.sink->calls.Called("Stop"));
}

TEST_F(DeskViewerSessionTest, LossIsRepairedWithoutKeyframeStorms) {
  t.mesh.Link(*t.mesh.b(), *t.mesh.a())->Set({.loss = 0.02, .delay = milliseconds(20)});
  t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.delay = milliseconds(20)});
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !Pictures().empty(); }));
  const size_t requestsBefore = t.capturer->calls.Calls().size();
  std::this_thread::sleep_for(seconds(20));
  // A sanitizer build encodes far fewer frames; go on until enough packets
  // crossed for the loss to show (the bound guards against a hang only).
  const auto start = std::chrono::steady_clock::now();
  while (Packets() < 500 && std::chrono::steady_clock::now() - start < seconds(120)) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  int recoveries = 0;
  const std::vector<std::string> calls = t.capturer->calls.Calls();
  for (size_t i = requestsBefore; i < calls.size(); ++i) {
    if (calls[i].starts_with("RequestKeyframe") || calls[i].starts_with("RequestRefresh")) ++recoveries;
  }
  const std::string stats = viewer()->DeskStreamStats(1);
  std::printf("after 20 s at 2%% loss: %zu pictures, %d recovery requests; %s\n", Pictures().size(), recoveries,
              stats.c_str());
  // Repair answers most losses; only a gap it gave up on asks the host for
  // a picture. A loaded machine gives up on more, so the bound follows the
  // packets given up on (with the slack of two) rather than the clock.
  const nlohmann::json st = nlohmann::json::parse(stats);
  const int64_t repaired = st.value("repairedTotal", int64_t{0}), lost = st.value("lossTotal", int64_t{0});
  EXPECT_GT(repaired, 0) << stats;
  EXPECT_LT(lost, repaired) << stats;
  EXPECT_LE(recoveries, lost + 2) << stats;
  const std::vector<uint32_t> pics = Pictures();
  for (size_t i = 1; i < pics.size(); ++i) ASSERT_GT(pics[i], pics[i - 1]) << "at " << i;
}

}  // namespace viewer_session_test
}  // namespace
}  // namespace halvern::bridge
