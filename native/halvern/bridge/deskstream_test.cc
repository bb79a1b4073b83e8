/*
 * Drives the desk-stream host through a Bridge over a fake mesh and checks when it listens, whom
 * it answers and how it copes with stops and failures. The tests read its state from outside: the
 * status JSON, the address a port listens on and the backend log. Work that finishes in the
 * background is awaited with WaitUntil; a plain EXPECT right after a call means that the effect
 * must be there when the call returns.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/idle_capturer_test_util.h"
#include "net/connlimit/limits.h"
#include "net/netio/host_port.h"
#include "net/netio/socket.h"

namespace halvern::bridge {
namespace {

using bridgetest::ReadToEOF;
using bridgetest::Send;
using bridgetest::WaitUntil;

// The replies are compared as whole strings, so field order and absent fields count: videoPort
// appears only while running, and ctlPort also in the deferred reply.
constexpr char kRunning[] = R"({"ok":true,"running":true,"videoPort":47660,"ctlPort":47661,"supported":true})";
constexpr char kDeferred[] = R"({"ok":true,"running":false,"ctlPort":47661,"supported":true})";
constexpr char kOff[] = R"({"ok":true,"running":false,"supported":true})";

std::string Addr(const desktest::MeshNode& n, uint16_t port) { return Sprintf("%s:%d", n.addr().String(), port); }

// Host on B, viewer node A.
// B without a capturer: each test registers its own, or none.
struct DeskHost : desktest::TwoBridges {
  DeskHost() : TwoBridges(desktest::TwoBridgesOptions{.register_capturer = false}) {}
  std::shared_ptr<Bridge> host() { return b.b; }
  desktest::MeshNode& node() { return *mesh.b(); }
  // A connection from node A to B's control port.
  std::shared_ptr<netio::Conn> DialFromA() {
    Result<std::shared_ptr<netio::Conn>> c = mesh.a()->Dial(Background(), "tcp", Addr(*mesh.b(), kDeskCtlPort));
    EXPECT_TRUE(c.ok());
    (void)(*c)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(30)));
    return *c;
  }
};

TEST(DeskHostServiceTest, EnableBeforeUpIsDeferred) {
  desktest::FakeMesh mesh;
  // The bridge gets node B's server, so mesh.b() can tell which ports the host has open.
  bridgetest::BridgeFixture f([&](BridgeOptions& o) { o.new_server = desktest::FakeMesh::ServerFactory(mesh.b()); });
  f.b->SetDeskCapturer(std::make_shared<IdleCapturer>());
  // Before Up the wish is stored and the host does not run, so the call answers with the deferred
  // reply while the status still reads off.
  EXPECT_EQ(f.b->EnableDeskStream(true), kDeferred);
  EXPECT_EQ(f.b->DeskStreamStatus(), kOff);
  f.UpAndRunning();
  EXPECT_TRUE(WaitUntil([&] { return f.b->DeskStreamStatus() == kRunning; }));
  EXPECT_NE(mesh.b()->ListenAddr(kDeskCtlPort), "");
  EXPECT_TRUE(WaitUntil([&] { return f.BackendLog().find("deskstream: auto-arm after tunnel ready: ") != std::string::npos; }));

  // Down stops the host, a later start brings it back; switching it off ends that.
  EXPECT_FALSE(f.b->Down());
  // No wait here: Down must have stopped the host and closed its control listener by the time it
  // returns.
  EXPECT_EQ(f.b->DeskStreamStatus(), kOff);
  EXPECT_EQ(mesh.b()->ListenAddr(kDeskCtlPort), "");
  EXPECT_FALSE(f.b->Up("https://control.test", "", "node1"));
  EXPECT_TRUE(WaitUntil([&] { return f.b->DeskStreamStatus() == kRunning; }));
  // Switching off clears the wish, so the Up below must not arm the host again.
  EXPECT_EQ(f.b->EnableDeskStream(false), kOff);
  EXPECT_EQ(mesh.b()->ListenAddr(kDeskCtlPort), "");
  EXPECT_FALSE(f.b->Down());
  EXPECT_FALSE(f.b->Up("https://control.test", "", "node1"));
  EXPECT_EQ(f.b->DeskStreamStatus(), kOff);
}

TEST(DeskHostServiceTest, SecondEnableOpensNothing) {
  DeskHost t;
  t.host()->SetDeskCapturer(std::make_shared<IdleCapturer>());
  EXPECT_EQ(t.host()->EnableDeskStream(true), kRunning);
  const std::string ctl = t.node().ListenAddr(kDeskCtlPort);
  EXPECT_NE(ctl, "");
  // An unchanged address shows that the second call kept the open listener instead of binding a
  // new one.
  EXPECT_EQ(t.host()->EnableDeskStream(true), kRunning);
  EXPECT_EQ(t.node().ListenAddr(kDeskCtlPort), ctl);
  EXPECT_EQ(t.host()->DeskStreamStatus(), kRunning);
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.BackendLog().find("deskstream: listening on corvnet :47661 (ctl) :47662 (tcp video)") !=
           std::string::npos;
  }));
  // The send-buffer function stays after the host stops.
  EXPECT_EQ(t.host()->EnableDeskStream(false), kOff);
  // Of these three ports only the TCP video one gets a size, 128 KiB; the others get 0.
  EXPECT_EQ(t.node().SendBufferFor(kDeskVideoTCPPort), 131072);
  EXPECT_EQ(t.node().SendBufferFor(kDeskCtlPort), 0);
  EXPECT_EQ(t.node().SendBufferFor(41641), 0);
}

TEST(DeskHostServiceTest, NoCapturerUntilOneIsRegistered) {
  DeskHost t;
  EXPECT_EQ(t.host()->EnableDeskStream(true),
            R"({"ok":false,"running":false,"supported":false,)"
            R"("error":"no capture backend registered — call SetDeskCapturer first","errorCode":"capture_failed"})");
  EXPECT_EQ(t.node().ListenAddr(kDeskCtlPort), "");
  // The refused enable is remembered, so registering a capturer starts the host with no second
  // EnableDeskStream call.
  t.host()->SetDeskCapturer(std::make_shared<IdleCapturer>());
  EXPECT_TRUE(WaitUntil([&] { return t.host()->DeskStreamStatus() == kRunning; }));
}

TEST(DeskHostServiceTest, RunsWithoutTCPVideo) {
  DeskHost t;
  // Holding port 47662 on the host's own node makes its TCP video listen fail, so this listener
  // must stay alive while the host starts.
  Result<std::shared_ptr<netio::Listener>> taken = t.node().Listen("tcp", ":47662");
  ASSERT_TRUE(taken.ok());
  t.host()->SetDeskCapturer(std::make_shared<IdleCapturer>());
  EXPECT_EQ(t.host()->EnableDeskStream(true), kRunning);
  EXPECT_TRUE(WaitUntil([&] {
    // The newline after (ctl) matters: it tells this line from the longer one that goes on to name
    // the TCP video port.
    const std::string log = t.b.BackendLog();
    return log.find("deskstream: listen tcp video: ") != std::string::npos &&
           log.find("— relayed sessions will fall back to udp") != std::string::npos &&
           log.find("deskstream: listening on corvnet :47661 (ctl)\n") != std::string::npos;
  }));
}

TEST(DeskHostServiceTest, StrangersAndGarbageGetNoReply) {
  DeskHost t;
  t.host()->SetDeskCapturer(std::make_shared<IdleCapturer>());
  ASSERT_EQ(t.host()->EnableDeskStream(true), kRunning);

  Result<netip::AddrPort> outside = netip::ParseAddrPort(t.node().ListenAddr(kDeskCtlPort));
  ASSERT_TRUE(outside.ok());
  std::shared_ptr<netio::Conn> stranger = *netio::DialTCP(Background(), *outside);
  (void)stranger->SetReadDeadline(Time::Now().Add(std::chrono::seconds(30)));
  // This is the same hello that node A sends below, so the silence is due to where it comes from
  // and not to its text.
  Send(*stranger, "{\"t\":\"ctl.hello\",\"videoPort\":5000}\n");
  EXPECT_EQ(ReadToEOF(*stranger), "");
  EXPECT_TRUE(WaitUntil([&] { return t.b.BackendLog().find("deskstream: rejecting 127.0.0.1:") != std::string::npos; }));

  std::shared_ptr<netio::Conn> a = t.DialFromA();
  Send(*a, "\x01\x02 garbage\n");
  EXPECT_EQ(ReadToEOF(*a), "");
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.BackendLog().find("deskstream: nodea.corv.test: hello: malformed hello: ") != std::string::npos;
  }));

  // A peer that gets past the hello is refused when capture cannot start.
  std::shared_ptr<netio::Conn> hello = t.DialFromA();
  Send(*hello, "{\"t\":\"ctl.hello\",\"videoPort\":5000}\n");
  EXPECT_EQ(ReadToEOF(*hello), "{\"error\":\"start capture: not started in these tests\",\"t\":\"ctl.bye\"}\n");
}

TEST(DeskHostServiceTest, PendingConnectionsAreCapped) {
  DeskHost t;
  t.host()->SetDeskCapturer(std::make_shared<IdleCapturer>());
  ASSERT_EQ(t.host()->EnableDeskStream(true), kRunning);
  // Node A's identity never comes, so its connections wait before their hello.
  t.mesh.a()->SetWhoIs(desktest::WhoIsMode::kHeld);
  std::vector<std::shared_ptr<netio::Conn>> held;
  // Takes up the whole allowance of one source, so the next connection from node A is the first
  // above it.
  for (size_t i = 0; i < connlimit::kDeskPendingNode.max_per_source; ++i) held.push_back(t.DialFromA());
  // The next is closed at once (the held ones wait 10 s for their identity).
  std::shared_ptr<netio::Conn> extra = t.DialFromA();
  (void)extra->SetReadDeadline(Time::Now().Add(std::chrono::seconds(5)));
  uint8_t byte;
  // EOF proves that the host closed it: an open connection would end in a deadline error after 5
  // s, before the held ones time out.
  Result<size_t> n = extra->Read(std::span<uint8_t>(&byte, 1));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(isDeskEOF(n.error())) << n.error().Message();
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.BackendLog().find("deskstream: refused a connection from " + t.mesh.a()->addr().String()) !=
           std::string::npos;
  }));
  t.mesh.a()->ReleaseWhoIs();
}

// A mesh server whose listeners can be made to fail their accepts.
class BrokenAcceptServer final : public bridgetest::FakeMeshServer {
 public:
  // Wraps each listener the base class opens and keeps a reference, so BreakAll reaches them all,
  // whichever port the host asked for.
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view addr) override {
    HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Listener> ln, FakeMeshServer::Listen(network, addr));
    auto b = std::make_shared<Breakable>(ln);
    MutexLock l(mu_);
    listeners_.push_back(b);
    return std::shared_ptr<netio::Listener>(b);
  }
  void BreakAll() {
    MutexLock l(mu_);
    for (auto& b : listeners_) b->Break();
  }

 private:
  class Breakable final : public netio::Listener {
   public:
    explicit Breakable(std::shared_ptr<netio::Listener> ln) : ln_(std::move(ln)) {}
    Result<std::shared_ptr<netio::Conn>> Accept() override {
      Result<std::shared_ptr<netio::Conn>> c = ln_->Accept();
      // Tested after the inner Accept returns, because the host may already be blocked in it when
      // Break is called; a test before it would let that accept succeed.
      if (c.ok() && broken_.load()) return Error::New("accept4: too many open files");
      return c;
    }
    Error Close() override { return ln_->Close(); }
    netio::Addr LocalAddr() const override { return ln_->LocalAddr(); }
    // Wakes the accept in progress with a connection it then refuses.
    void Break() {
      // Set before the dial, or the accept it wakes could still read false and hand the connection
      // out.
      broken_ = true;
      (void)netio::DialTCP(Background(), ln_->LocalAddr().ip);
    }

   private:
    std::shared_ptr<netio::Listener> ln_;
    std::atomic<bool> broken_{false};
  };
  Mutex mu_;
  std::vector<std::shared_ptr<Breakable>> listeners_ HV_GUARDED_BY(mu_);
};

// A failing accept is logged and retried: the status stays running and the control listener keeps
// its address.
TEST(DeskHostServiceTest, AcceptErrorStopsTheHostButKeepsItWanted) {
  std::shared_ptr<BrokenAcceptServer> srv = std::make_shared<BrokenAcceptServer>();
  bridgetest::BridgeFixture f([&](BridgeOptions& o) {
    o.new_server = [srv](MeshServerConfig) -> Result<std::shared_ptr<MeshServer>> { return srv; };
  });
  f.b->SetDeskCapturer(std::make_shared<IdleCapturer>());
  f.UpAndRunning();
  ASSERT_EQ(f.b->EnableDeskStream(true), kRunning);
  const std::string ctl = srv->MeshListenAddr(kDeskCtlPort);
  srv->BreakAll();
  EXPECT_TRUE(WaitUntil([&] {
    return f.BackendLog().find("deskstream: accept failed: accept4: too many open files; retrying") !=
           std::string::npos;
  }));
  EXPECT_EQ(f.b->DeskStreamStatus(), kRunning);
  EXPECT_EQ(srv->MeshListenAddr(kDeskCtlPort), ctl);
}

}  // namespace
}  // namespace halvern::bridge
