// The viewer's relay supervisor on a fake clock, over the devnet relay on
// loopback: a receive loop that ends is looked at again every 500 ms (a
// redial at the first look, then TCP video once 45 s of the spell have
// passed, and a redial while data flows feeds the new loop), a gap in the
// video is re-registered once, and
// "ctl.video_tcp" moves the video to TCP unless the session went direct
// meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "devnet/deskrelay/server.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_relay_transport.h"
#include "halvern/bridge/deskstream_relay_viewer.h"
#include "halvern/bridge/deskstream_seal.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {
namespace relay_supervisor_test {

using std::chrono::milliseconds;

class RelaySupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<netio::PacketConn> sock = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    relay_at = sock->LocalAddr().ip;
    ASSERT_FALSE(relay.Serve(sock));
    video_ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));

    auto [near, far] = bridgetest::LoopbackConnPair();
    ctl_far = far;
    deskVideoEnv env;
    env.clock = clock;
    env.backendLine = [this](const std::string&, const std::string& text) {
      MutexLock l(logMu);
      logs.push_back(text);
    };
    s = std::make_shared<deskViewerSession>(*fix.b, env);
    s->id = 5;
    s->conn = near;
    s->ctl = std::make_shared<DeskCtlWriter>(near);
    s->startedAt = clock->Now();
    s->peerName = "127.0.0.1";
    s->videoTCPPort = video_ln->LocalAddr().ip.port();
    s->videoDirect = true;  // the TCP video dial leaves through the OS
    s->relayed = true;
    s->relayAddr = relay_at.String();
    s->relayTicket = "tk";
    s->relayFallback = Chan<Unit>(1);
    s->videoRetire = Chan<Unit>(1);
    s->activeVideo = kDeskVideoRelay;
    {
      MutexLock l(s->mu);
      s->codec = "h264";
      s->encW = 1280;
      s->encH = 720;
    }

    const deskRelayKey key = deskRelayKey::random();
    host_pc = *deskRelayPacketConn::dial(relay_at, kDeskRelayRoleHost, "tk",
                                         *deskRelaySeal::create(key, deskSealSide::host), clock);
    viewer_pc = *deskRelayPacketConn::dial(relay_at, kDeskRelayRoleViewer, "tk",
                                           *deskRelaySeal::create(key, deskSealSide::viewer), clock);
    ASSERT_FALSE(viewer_pc->WaitPaired(10 * kSecond));
  }
  void TearDown() override {
    s->close();
    if (supervisor.joinable()) supervisor.join();
    (void)host_pc->Close();
    (void)video_ln->Close();
    relay.Close();
  }

  void Start() {
    const Time t0 = clock->Now();
    supervisor = std::thread([this] { viewerRelaySupervisor(s, viewer_pc, nullptr); });
    // Its 1 s ticker is armed once it runs.
    ASSERT_TRUE(bridgetest::WaitUntil([&] { return clock->ArmedAt(t0.Add(kSecond)) > 0; }));
  }
  bool Logged(const std::string& part) {
    MutexLock l(logMu);
    for (const std::string& line : logs) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitLogged(const std::string& part) { return bridgetest::WaitUntil([&] { return Logged(part); }); }
  std::string Logs() {
    MutexLock l(logMu);
    std::string out;
    for (const std::string& line : logs) out += line + "\n";
    return out;
  }
  // The session's current relay connection.
  std::shared_ptr<netio::PacketConn> CurrentPC() {
    MutexLock l(s->mu);
    return s->pc;
  }
  // The supervisor's next look after an ended receive loop, 500 ms on.
  bool RecheckArmed() {
    const Time at = clock->Now().Add(milliseconds(500));
    return bridgetest::WaitUntil([&] { return clock->ArmedAt(at) > 0; });
  }
  // The first line the viewer sends on its TCP video connection.
  std::string TCPVideoHello() {
    Result<std::shared_ptr<netio::Conn>> c = video_ln->Accept();
    if (!c.ok()) return "accept: " + c.error().Message();
    tcp_video = *c;
    (void)tcp_video->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
    DeskLineReader r(tcp_video);
    Result<std::string> l = r.ReadLine();
    return l.ok() ? *l : "read: " + l.error().Message();
  }

  bridgetest::BridgeFixture fix;
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  deskrelay::Server relay;
  netip::AddrPort relay_at;
  std::shared_ptr<netio::Listener> video_ln;
  std::shared_ptr<netio::Conn> ctl_far, tcp_video;
  std::shared_ptr<deskRelayPacketConn> host_pc, viewer_pc;
  std::shared_ptr<deskViewerSession> s;
  std::thread supervisor;
  Mutex logMu;
  std::vector<std::string> logs HV_GUARDED_BY(logMu);
};

TEST_F(RelaySupervisorTest, AnEndedReceiveLoopIsLookedAtEvery500msUntilTCPAt45s) {
  Start();
  const Time t0 = clock->Now();
  clock->Advance(milliseconds(100));
  (void)viewer_pc->Close();
  ASSERT_TRUE(RecheckArmed());
  EXPECT_FALSE(Logged("relay watchdog: path suspect")) << "nothing before the first look";
  clock->Advance(milliseconds(500));
  // The socket is closed, so the re-register fails and a new socket is dialled.
  ASSERT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: redialed (new socket)")) << Logs();
  EXPECT_TRUE(Logged("deskstream: viewer 5: relay watchdog: path suspect (pong stale, last pong 1s ago)")) << Logs();
  EXPECT_TRUE(Logged("deskstream: viewer 5: relay watchdog: re-register failed")) << Logs();
  std::shared_ptr<netio::PacketConn> redialed = CurrentPC();
  ASSERT_NE(redialed, nullptr);
  EXPECT_NE(redialed.get(), viewer_pc.get());

  // The new loop ends too, off the 500 ms grid of the first: the spell began
  // at 0.6 s, so the look at 45.3 s stays on the relay and the one at 45.8 s
  // moves to TCP.
  clock->Advance(milliseconds(200));
  (void)redialed->Close();
  int looks = 0;
  while (clock->Now().Sub(t0) < milliseconds(45'800)) {
    ASSERT_TRUE(RecheckArmed()) << "look " << looks << " at " << FormatDuration(clock->Now().Sub(t0));
    ASSERT_FALSE(Logged("dialing tcp video")) << "at " << FormatDuration(clock->Now().Sub(t0));
    clock->Advance(milliseconds(500));
    looks++;
  }
  EXPECT_EQ(looks, 90);
  ASSERT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: fell back to tcp video")) << Logs();
  EXPECT_EQ(TCPVideoHello(), R"({"t":"video.hello","sessionId":5})");
  EXPECT_TRUE(Logged("deskstream: viewer 5: relay watchdog: relay still dead after redial; dialing tcp video"));
  EXPECT_EQ(s->activeVideo.load(), kDeskVideoTCP);
  supervisor.join();
}

// For ThreadSanitizer as much as for the result: the redial stops the old
// receive loop and starts one on the new socket while the host keeps
// sending.
TEST_F(RelaySupervisorTest, ARedialWhileDataFlowsFeedsTheNewLoop) {
  Start();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<uint8_t> rtp(1000, 0);
    rtp[0] = 0x80;
    rtp[1] = 96;
    for (uint16_t seq = 0; !stop; seq++) {
      rtp[2] = uint8_t(seq >> 8);
      rtp[3] = uint8_t(seq);
      (void)host_pc->WriteTo(rtp, relay_at);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return viewer_pc->bytesRecv.load() > 0; }));
  (void)viewer_pc->Close();
  ASSERT_TRUE(RecheckArmed());
  clock->Advance(milliseconds(500));
  EXPECT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: redialed (new socket)")) << Logs();
  auto redialed = std::dynamic_pointer_cast<deskRelayPacketConn>(CurrentPC());
  ASSERT_NE(redialed, nullptr);
  EXPECT_EQ(redialed->seal(), viewer_pc->seal()) << "the session's counter and window go on";
  EXPECT_TRUE(bridgetest::WaitUntil([&] { return redialed->bytesRecv.load() > 0; }));
  stop = true;
  sender.join();
}

// Video that flowed and stops while the pongs stay fresh: the look 2 s
// into the gap re-registers once, for "video data gap", and the longer
// silence after it is judged by the pong age alone.
TEST_F(RelaySupervisorTest, AVideoDataGapReregistersOnce) {
  Start();
  std::vector<uint8_t> rtp(200, 0);
  rtp[0] = 0x80;
  rtp[1] = 96;
  ASSERT_TRUE(host_pc->WriteTo(rtp, relay_at).ok());
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return viewer_pc->bytesRecv.load() > 0; }));
  // One look a second; each is given a moment to run before the next, since
  // a look that merged into the next would not see the gap begin.
  for (int second = 1; second <= 12; second++) {
    clock->Advance(kSecond);
    std::this_thread::sleep_for(milliseconds(200));
    if (second == 3) {
      ASSERT_FALSE(Logged("path suspect")) << "a gap of 1 s is not one";
    }
  }
  ASSERT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: re-registered on same socket in")) << Logs();
  EXPECT_TRUE(Logged("deskstream: viewer 5: relay watchdog: path suspect (video data gap, last pong ")) << Logs();
  MutexLock l(logMu);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& line) { return line.find("path suspect") != std::string::npos; }),
            1)
      << "one re-register";
  EXPECT_FALSE(std::any_of(logs.begin(), logs.end(),
                           [](const std::string& line) { return line.find("redialing") != std::string::npos; }));
}

TEST_F(RelaySupervisorTest, TheHostsTCPCommandMovesTheVideoToTCP) {
  Start();
  ASSERT_TRUE(s->relayFallback.TrySend(Unit{}));
  ASSERT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: fell back to tcp video")) << Logs();
  EXPECT_TRUE(Logged("deskstream: viewer 5: relay watchdog: host commanded tcp video fallback; dialing tcp video"));
  EXPECT_EQ(TCPVideoHello(), R"({"t":"video.hello","sessionId":5})");
  EXPECT_EQ(s->activeVideo.load(), kDeskVideoTCP);
  supervisor.join();
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(viewer_pc->ReadFrom(buf, nullptr).error()) << "the relay connection is closed";
}

TEST_F(RelaySupervisorTest, TheHostsTCPCommandWhileDirectRetires) {
  Start();
  s->activeVideo = kDeskVideoDirect;
  ASSERT_TRUE(s->relayFallback.TrySend(Unit{}));
  ASSERT_TRUE(WaitLogged("deskstream: viewer 5: relay watchdog: video migrated to direct; supervisor retiring"))
      << Logs();
  supervisor.join();
  EXPECT_FALSE(Logged("dialing tcp video")) << Logs();
  EXPECT_EQ(s->activeVideo.load(), kDeskVideoDirect);
  std::vector<uint8_t> buf(16);
  EXPECT_TRUE(viewer_pc->ReadFrom(buf, nullptr).error()) << "the relay connection is closed";
}

}  // namespace relay_supervisor_test
}  // namespace
}  // namespace halvern::bridge
