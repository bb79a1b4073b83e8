// The viewer's connect against a scripted host on the test bed: B's control
// port answers each hello with a canned reply, so every outcome of the
// handshake, the transport choice and the registry can be forced.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/clock_driver.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "platform/rtp/packet.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridge {
namespace {
namespace viewer_connect_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Welcome(int id, const std::string& extra = "") {
  return Sprintf(R"({"t":"ctl.welcome","sessionId":%d,"width":1280,"height":720,"codec":"h264"%s})", id, extra) +
         "\n";
}

// A host that answers each connection on `port` with the next reply (an
// empty reply: it reads the hello and says nothing). Connections stay open
// until the host goes.
class ScriptedHost {
 public:
  ScriptedHost(desktest::MeshNode& node, uint16_t port, std::vector<std::string> replies)
      : replies_(replies.begin(), replies.end()) {
    Result<std::shared_ptr<netio::Listener>> ln = node.Listen("tcp", Sprintf(":%d", port));
    EXPECT_TRUE(ln.ok()) << ln.error().Message();
    ln_ = *ln;
    thread_ = std::thread([this] {
      for (size_t i = 0;; ++i) {
        Result<std::shared_ptr<netio::Conn>> c = ln_->Accept();
        if (!c.ok()) return;
        MutexLock l(mu_);
        std::string reply;
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
        conns_.push_back(*c);
        firsts_.emplace_back();
        // Each connection on its own thread: a viewer that gave up before
        // its hello must not hold up the next one.
        serving_.emplace_back([this, conn = *c, reply, i] {
          DeskLineReader r(conn);
          (void)conn->SetReadDeadline(Time::Now().Add(seconds(30)));
          Result<std::string> first = r.ReadLine();
          {
            MutexLock l2(mu_);
            firsts_[i] = first.ok() ? *first : "error: " + first.error().Message();
          }
          if (first.ok() && !reply.empty()) bridgetest::Send(*conn, reply);
        });
      }
    });
  }
  ~ScriptedHost() {
    (void)ln_->Close();
    thread_.join();
    std::vector<std::thread> serving;
    {
      MutexLock l(mu_);
      for (auto& c : conns_) (void)c->Close();
      serving.swap(serving_);
    }
    for (std::thread& th : serving) th.join();
  }
  // The first line of each connection.
  std::vector<std::string> Firsts() {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const std::string& f : firsts_) {
      if (!f.empty()) out.push_back(f);
    }
    return out;
  }
  std::shared_ptr<netio::Conn> Conn(size_t i) {
    MutexLock l(mu_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }

 private:
  std::shared_ptr<netio::Listener> ln_;
  Mutex mu_;
  std::deque<std::string> replies_ HV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  std::vector<std::string> firsts_ HV_GUARDED_BY(mu_);
  std::vector<std::thread> serving_ HV_GUARDED_BY(mu_);
  std::thread thread_;
};

using desktest::ClockDriver;

class DeskViewerConnectTest : public ::testing::Test {
 protected:
  std::shared_ptr<Bridge> viewer() { return t.a.b; }
  std::string hostAddr() { return t.mesh.b()->addr().String(); }
  desktest::TwoBridges t;
};

TEST_F(DeskViewerConnectTest, HandshakeOutcomes) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort,
                    {R"({"t":"ctl.welcome","sessionId":1,"width":0,"height":1080,"codec":"h264"})"
                     "\n",
                     "{\"t\":\"ctl.bye\",\"error\":\"kicked\"}\n", "{\"t\":\"ctl.bye\",\"error\":\"busy\"}\n",
                     Welcome(3, R"(,"hidWidth":0,"platform":"linux")"), Welcome(3)});
  EXPECT_EQ(viewer()->DeskStreamConnect("  ", "", false), R"({"ok":false,"error":"host is required"})");
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false),
            R"({"ok":false,"error":"host reported unusable geometry 0x1080 codec \"h264\""})");
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false),
            R"({"ok":false,"kicked":true,"error":"kicked by host"})");
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false),
            R"({"ok":false,"error":"host rejected session: busy"})");
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", true),
            R"({"ok":true,"sessionId":3,"textureId":1,"codec":"h264","width":1280,"height":720,"scaleFactor":1,)"
            R"("hidWidth":1280,"hidHeight":720,"platform":"linux"})");
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false),
            R"x({"ok":false,"error":"session 3 already exists (stale host id?)"})x");
  EXPECT_NE(viewer()->DeskStreamStats(3).find(R"({"ok":true,)"), std::string::npos) << "the first stays";

  const std::vector<std::string> hellos = host.Firsts();
  ASSERT_EQ(hellos.size(), 5u);
  const std::string& h = hellos[3];
  EXPECT_TRUE(h.starts_with(R"({"t":"ctl.hello","videoPort":)")) << h;
  EXPECT_NE(h.find(R"("maxFps":60,"codecs":["h264"],"prefer":"auto","localCursor":true,"delayProbe":true,)"
                   R"("directMigrate":true,"wantAudio":true,"audioCodecs":["opus"],"audioMuted":true})"),
            std::string::npos)
      << h;
  EXPECT_EQ(h.find("relay"), std::string::npos) << "no relay keys without a usable offer";
}

TEST_F(DeskViewerConnectTest, TCPVideoGoesToTheDefaultPortOfTheSameHost) {
  ScriptedHost ctl(*t.mesh.b(), 5000, {Welcome(4, R"(,"videoTcp":true,"videoTcpPort":0)")});
  ScriptedHost video(*t.mesh.b(), kDeskVideoTCPPort, {});
  const std::string init = viewer()->DeskStreamConnect(hostAddr() + ":5000", "", false);
  ASSERT_NE(init.find(R"("ok":true,"sessionId":4)"), std::string::npos) << init;
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !video.Firsts().empty(); }));
  EXPECT_EQ(video.Firsts(), std::vector<std::string>{R"({"t":"video.hello","sessionId":4})"});
  EXPECT_NE(viewer()->DeskStreamStats(4).find(R"("transport":"tcp")"), std::string::npos);
}

TEST_F(DeskViewerConnectTest, AFailingRendererLeavesNothingRegistered) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(6)});
  t.sink->calls.Fail("Start", Error::New("no gpu"));
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false), R"({"ok":false,"error":"renderer: no gpu"})");
  EXPECT_NE(viewer()->DeskStreamStats(6).find("session not found"), std::string::npos);
  EXPECT_TRUE(t.sink->calls.Called("Stop"));
}

TEST_F(DeskViewerConnectTest, ALinePackedWithTheWelcomeReachesTheControlLoop) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(7) + R"({"t":"ctl.resized","width":1920,"height":1080})"
                                                                 "\n"});
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  EXPECT_TRUE(bridgetest::WaitUntil(
      [&] { return viewer()->DeskStreamStats(7).find(R"("width":1920,"height":1080)") != std::string::npos; }));
}

TEST_F(DeskViewerConnectTest, ClosingAllCancelsAConnectInTheHandshake) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {""});
  std::string got;
  std::thread connect([&] { got = viewer()->DeskStreamConnect(hostAddr(), "", false); });
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return !host.Firsts().empty(); }));
  viewer()->CloseAllDeskStreams();
  connect.join();
  EXPECT_TRUE(got.starts_with(R"({"ok":false,"error":"welcome: )")) << got;
}

// A listener on `node`'s `port` whose accept queue is full, so a further
// dial there waits in SYN_SENT until it is given up.
class FullListener {
 public:
  FullListener(desktest::MeshNode& node, uint16_t port) {
    const auto ip = node.addr().As4();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    ln_ = ::socket(AF_INET, SOCK_STREAM, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    (void)::setsockopt(ln_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(ln_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A backlog of 0 queues one connection, the filler's.
    EXPECT_EQ(::listen(ln_, 0), 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    port_ = port;
  }
  ~FullListener() {
    ::close(filler_);
    ::close(ln_);
  }
  // Whether some socket of this machine is dialling the port.
  bool Dialled() const {
    std::ifstream tcp("/proc/net/tcp");
    const std::string remote_port = Sprintf(":%04X", port_);
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.ends_with(remote_port) && state == "02") return true;  // SYN_SENT
    }
    return false;
  }

 private:
  int ln_ = -1, filler_ = -1;
  uint16_t port_ = 0;
};

TEST_F(DeskViewerConnectTest, ClosingAllAfterTheHandshakeCancelsTheConnect) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(5, R"(,"videoTcp":true)")});
  FullListener video(*t.mesh.b(), kDeskVideoTCPPort);
  std::string got;
  std::thread connect([&] { got = viewer()->DeskStreamConnect(hostAddr(), "", false); });
  // The welcome was read: the viewer now dials TCP video.
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return video.Dialled(); }));
  viewer()->CloseAllDeskStreams();
  connect.join();
  EXPECT_EQ(got, R"({"ok":false,"error":"connect canceled"})");
  EXPECT_NE(viewer()->DeskStreamStats(5).find("session not found"), std::string::npos);
  EXPECT_TRUE(t.sink->Sessions().empty());
}

TEST_F(DeskViewerConnectTest, ClosingOneWindowSparesTheOthersAndTheSink) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(1), Welcome(2)});
  ASSERT_NE(viewer()->DeskStreamConnectForEngine(hostAddr(), "", 0, false).find(R"("ok":true)"), std::string::npos);
  ASSERT_NE(viewer()->DeskStreamConnectForEngine(hostAddr(), "", 7, false).find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(viewer()->DeskStreamCloseForEngine(7), R"({"ok":true})");
  EXPECT_NE(viewer()->DeskStreamStats(2).find("session not found"), std::string::npos);
  EXPECT_NE(viewer()->DeskStreamStats(1).find(R"({"ok":true,)"), std::string::npos);
  EXPECT_FALSE(t.sink->calls.Called("Stop"));
  // The host ends the last session without a bye: no kicked mark, the sink stops.
  (void)host.Conn(0)->Close();
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return t.sink->calls.Called("Stop"); }));
  EXPECT_NE(viewer()->DeskStreamStats(1).find("session not found"), std::string::npos);
}

TEST_F(DeskViewerConnectTest, TCPVideoThenTheMoveToDirectVideo) {
  ClockDriver drive(t.a.clock);
  ScriptedHost ctl(*t.mesh.b(), kDeskCtlPort, {Welcome(8, R"(,"videoTcp":true)")});
  ScriptedHost video(*t.mesh.b(), kDeskVideoTCPPort, {});
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return video.Conn(0) != nullptr; }));
  std::shared_ptr<netio::Conn> tcp = video.Conn(0);
  const std::vector<uint8_t> frame(64, 0x41);
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    deskStreamFrameExt ext{.FrameSeq = seq, .CaptureTimeUs = 0, .IsKeyframe = seq == 3};
    Result<std::vector<uint8_t>> m = deskTCPVideoMessage(frame, ext);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(tcp->Write(*m).ok());
  }
  ASSERT_TRUE(bridgetest::WaitUntil([&] { return t.sink->Frames().size() == 2; })) << t.sink->Frames().size();
  EXPECT_TRUE(t.sink->Frames()[0].key) << "the leading delta frames were dropped";
  ASSERT_TRUE(bridgetest::WaitUntil(
      [&] { return viewer()->DeskStreamStats(8).find(R"("discarded":2,)") != std::string::npos; }))
      << viewer()->DeskStreamStats(8);

  // The host moves the session to direct UDP: the TCP loop retires and the
  // reserve loop asks for a key frame before it passes frames on.
  bridgetest::Send(*ctl.Conn(0), "{\"t\":\"ctl.video_direct\"}\n");
  ASSERT_TRUE(bridgetest::WaitUntil(
      [&] { return t.a.BackendLog().find("tcp video stream retired by direct migration") != std::string::npos; }));
  DeskLineReader host_lines(ctl.Conn(0));
  (void)ctl.Conn(0)->SetReadDeadline(Time::Now().Add(seconds(10)));
  for (;;) {
    Result<std::string> l = host_lines.ReadLine();
    ASSERT_TRUE(l.ok()) << "no key-frame request";
    if (l->find("ctl.keyframe") != std::string::npos) break;
  }
  EXPECT_NE(viewer()->DeskStreamStats(8).find(R"("transport":"udp")"), std::string::npos);

  const std::string hello = ctl.Firsts()[0];
  const size_t at = hello.find(R"("videoPort":)") + 12;
  const auto port = static_cast<uint16_t>(std::stoi(hello.substr(at)));
  Result<std::shared_ptr<netio::PacketConn>> udp =
      t.mesh.b()->ListenMeshPacket("udp", t.mesh.b()->addr().String() + ":0");
  ASSERT_TRUE(udp.ok());
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.seq = rtp::RtpSeq{500};
  p.header.marker = true;
  p.payload.assign(32, 0x65);
  deskStreamFrameExt ext{.FrameSeq = 9, .IsKeyframe = true};
  auto e = encodeDeskStreamFrameExt(ext);
  ASSERT_FALSE(p.SetExtension(1, rtp::ByteView(e.data(), e.size())));
  ASSERT_TRUE((*udp)->WriteTo(p.Marshal(), netip::AddrPort(t.mesh.a()->addr(), port)).ok());
  EXPECT_TRUE(bridgetest::WaitUntil([&] { return t.sink->Frames().size() == 3; })) << t.sink->Frames().size();
  viewer()->CloseAllDeskStreams();  // while the clock moves
}

TEST_F(DeskViewerConnectTest, ADirectConnectNeedsNoEngine) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(9)});
  ASSERT_FALSE(viewer()->Down());
  EXPECT_EQ(viewer()->DeskStreamConnect(hostAddr(), "", false), R"({"ok":false,"error":"tunnel not running"})");
  const std::string init = viewer()->DeskStreamConnectDirect(hostAddr(), "", false);
  EXPECT_NE(init.find(R"("ok":true,"sessionId":9)"), std::string::npos) << init;
  ASSERT_EQ(host.Firsts().size(), 1u);
  EXPECT_EQ(host.Firsts()[0].find(R"("videoPort":0)"), std::string::npos) << host.Firsts()[0];
}

TEST_F(DeskViewerConnectTest, ThreeClosersAtOnce) {
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, {Welcome(1)});
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  std::thread a([&] { (void)viewer()->DeskStreamClose(1); });
  std::thread b([&] { viewer()->CloseAllDeskStreams(); });
  std::thread c([&] { (void)viewer()->DeskStreamCloseForEngine(0); });
  a.join();
  b.join();
  c.join();
  EXPECT_NE(viewer()->DeskStreamStats(1).find("session not found"), std::string::npos);
  EXPECT_TRUE(t.sink->calls.Called("Stop"));
  EXPECT_TRUE(t.sink->Sessions().empty());
}

TEST_F(DeskViewerConnectTest, ConnectsRacingCloseAllLeaveNoStrayRenderSession) {
  std::vector<std::string> replies;
  for (int i = 1; i <= 20; ++i) replies.push_back(Welcome(i));
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, replies);
  for (int i = 1; i <= 20; ++i) {
    std::string got;
    std::thread connect([&] { got = viewer()->DeskStreamConnect(hostAddr(), "", false); });
    std::thread closer([&] { viewer()->CloseAllDeskStreams(); });
    connect.join();
    closer.join();
    // Either the connect failed, or its session lives and so does its
    // render session; never a registered session whose sink was stopped.
    if (viewer()->DeskStreamStats(i).starts_with(R"({"ok":true,)")) {
      const std::vector<int32_t> live = t.sink->Sessions();
      EXPECT_NE(std::find(live.begin(), live.end(), i), live.end()) << "session " << i << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with(R"({"ok":false,)") || got.starts_with(R"({"ok":true,)")) << got;
    }
  }
  viewer()->CloseAllDeskStreams();
}

TEST_F(DeskViewerConnectTest, ANewSessionSurvivesTheLastOnesTeardown) {
  std::vector<std::string> replies;
  for (int i = 1; i <= 20; ++i) replies.push_back(Welcome(i));
  ScriptedHost host(*t.mesh.b(), kDeskCtlPort, replies);
  ASSERT_NE(viewer()->DeskStreamConnect(hostAddr(), "", false).find(R"("ok":true)"), std::string::npos);
  for (int i = 2; i <= 20; ++i) {
    std::string got;
    std::thread connect([&] { got = viewer()->DeskStreamConnect(hostAddr(), "", false); });
    std::thread closer([&] { (void)viewer()->DeskStreamClose(i - 1); });
    connect.join();
    closer.join();
    ASSERT_TRUE(got.starts_with(R"({"ok":true,)")) << got;
    const std::vector<int32_t> live = t.sink->Sessions();
    EXPECT_NE(std::find(live.begin(), live.end(), i), live.end()) << "session " << i << " lost its render session";
  }
}

}  // namespace viewer_connect_test
}  // namespace
}  // namespace halvern::bridge
