#include "halvern/bridge/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "base/basetest/temp_dir.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/tun.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::WaitUntil;
using nlohmann::json;

constexpr std::string_view kAuthLine = "To start this qvnet server, restart with QV_AUTHKEY set, or go to: ";

TEST(BridgeStatus, FreshBridgeIsStoppedAndSetListenerEmitsOnce) {
  BridgeFixture f;
  EXPECT_EQ(f.b->Status(),
            R"({"state":"Stopped","controlURL":"","hostname":"","version":"halvern/0.3.0","eventSeq":0})");
  EXPECT_EQ(Bridge::Version(), "halvern/0.3.0");
  f.b->SetListener(f.listener);
  ASSERT_EQ(f.listener->Docs().size(), 1u);
  EXPECT_EQ(f.listener->Docs()[0],
            R"({"state":"Stopped","controlURL":"","hostname":"","version":"halvern/0.3.0","eventSeq":1})");
  // An empty state directory is resolved only at a start.
  Bridge empty("", BridgeOptions{});
  EXPECT_NE(empty.Status().find(R"("state":"Stopped")"), std::string::npos);
}

// The transfer document: the same snapshot, its own type and the transfers
// by id, without advancing eventSeq; nothing without a listener.
TEST(BridgeStatus, TransferDocument) {
  BridgeFixture f;
  f.b->EmitSftpTransfers({{"t1", "get", 1, 2}});
  f.b->SetListener(f.listener);
  f.b->EmitSftpTransfers({{"t2", "put", 5, 10}, {"t1", "get", 0, 7}});
  ASSERT_EQ(f.listener->Docs().size(), 2u);
  EXPECT_EQ(f.listener->Docs()[1],
            R"({"type":"sftpTransfers","state":"Stopped","controlURL":"","hostname":"","version":"halvern/0.3.0",)"
            R"("eventSeq":1,"transfers":[{"id":"t1","op":"get","bytes":0,"total":7},)"
            R"({"id":"t2","op":"put","bytes":5,"total":10}]})");
  EXPECT_EQ(json::parse(f.b->Status())["eventSeq"], 1);
  EXPECT_FALSE(json::parse(f.b->Status()).contains("type"));
}

// Standard error, redirected into a file for the life of this value.
class CapturedStderr {
 public:
  CapturedStderr() {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return bridgetest::ReadAll(path_); }

 private:
  int saved_ = -1;
  basetest::TempDir dir_{"bridge-stderr"};
  std::string path_ = (dir_ / "stderr").string();
};

// Process-log lines by their words: the start's note on missing system DNS
// servers, and the watch and the peer refresh when the engine's local API
// client cannot be had.
TEST(BridgeRun, ProcessLogTexts) {
  struct Case {
    std::string name;
    std::string system_dns;
    bool engine_gone;
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"no system DNS", "", false, {"halvern: UpWithTUN: systemDNS not set, using fallback 223.5.5.5,1.1.1.1"}, {}},
      {"system DNS given",
       "10.0.0.53",
       false,
       {"halvern: overriding global DNS resolver (servers=10.0.0.53)"},
       {"systemDNS not set"}},
      {"engine gone after the start",
       "10.0.0.53",
       true,
       {"halvern: watchIPNBus: no LocalClient: engine gone", "halvern: netmap refresh: no LocalClient: engine gone"},
       {"halvern: netmap peer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedStderr err;
    BridgeFixture f;
    if (c.engine_gone) f.script = [](bridgetest::FakeMeshServer& s) { s.restart_err = Error::New("engine gone"); };
    if (!c.system_dns.empty()) f.b->SetSystemDNS(c.system_dns);
    ASSERT_FALSE(f.b->Up("https://c", "", "h"));
    if (c.engine_gone) {
      ASSERT_TRUE(WaitUntil([&] { return err.Text().find("watchIPNBus") != std::string::npos; }));
      ipn::Notify n;
      n.PeerChangedPatch = wire::List<corvcfg::PeerChange>{corvcfg::PeerChange{.NodeID = corvcfg::NodeID(7)}};
      EXPECT_TRUE(f.b->ApplyIPNNotify(n, f.Last()));
    }
    EXPECT_FALSE(f.b->Down());
    const std::string text = err.Text();
    for (const std::string& w : c.want) EXPECT_NE(text.find(w + "\n"), std::string::npos) << w << "\n" << text;
    for (const std::string& w : c.not_want) EXPECT_EQ(text.find(w), std::string::npos) << w << "\n" << text;
  }
}

TEST(BridgeRun, StartingNeedsLoginRunningAndDown) {
  BridgeFixture f;
  f.script = [](bridgetest::FakeMeshServer& s) {
    s.up_blocks = true;
    s.up_result = std::vector<netip::Addr>{netip::MustParseAddr("100.64.1.2"), netip::MustParseAddr("fd7a:115c:a1e0::2")};
  };
  f.b->SetListener(f.listener);
  EXPECT_EQ(CachedIPsJSON(f.dir), R"({"ipv4":"","ipv6":""})");
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  json starting = f.listener->WaitState("Starting");
  ASSERT_FALSE(starting.is_null());
  EXPECT_EQ(starting["eventSeq"], 2);
  EXPECT_EQ(starting["hostname"], "node1");
  auto srv = f.Last();
  EXPECT_EQ(srv->config.ControlURL, "https://control.test");
  EXPECT_EQ(srv->config.Dir, f.EngineDir());
  EXPECT_FALSE(srv->config.ForceLogin);

  // A URL in another line is not a login URL.
  srv->config.UserLogf("see https://example.test/docs for help");
  srv->config.UserLogf(std::string(kAuthLine) + "https://login.test/a/123).");
  json needs = f.listener->WaitState("NeedsLogin");
  ASSERT_FALSE(needs.is_null());
  EXPECT_EQ(needs["loginURL"], "https://login.test/a/123");

  srv->ReleaseUp();
  json running = f.listener->WaitState("Running");
  ASSERT_FALSE(running.is_null());
  EXPECT_EQ(running["ipv4"], "100.64.1.2");
  EXPECT_EQ(running["ipv6"], "fd7a:115c:a1e0::2");
  EXPECT_FALSE(running.contains("loginURL"));
  EXPECT_EQ(CachedIPsJSON(f.dir), R"({"ipv4":"100.64.1.2","ipv6":"fd7a:115c:a1e0::2"})");

  // The engine asking for a login again while Running.
  ipn::Notify n;
  n.State = ipn::State::NeedsLogin;
  srv->Push(n);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["state"] == "NeedsLogin"; }));
  EXPECT_TRUE(WaitUntil([&] { return f.b->Logs(0).find("ipn state transition: NeedsLogin") != std::string::npos; }));

  EXPECT_FALSE(f.b->Down());
  EXPECT_TRUE(srv->closed());
  json after = json::parse(f.b->Status());
  EXPECT_EQ(after["state"], "Stopped");
  EXPECT_EQ(after["controlURL"], "https://control.test");
  EXPECT_EQ(after["hostname"], "node1");
  EXPECT_FALSE(after.contains("ipv4"));
  EXPECT_FALSE(after.contains("loginURL"));
  // Documents arrived one at a time, in eventSeq order.
  auto docs = f.listener->Parsed();
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i]["eventSeq"], static_cast<int64_t>(i + 1));
  EXPECT_EQ(CachedIPsJSON(f.dir), R"({"ipv4":"100.64.1.2","ipv6":"fd7a:115c:a1e0::2"})");
  std::string log = f.BackendLog();
  EXPECT_NE(log.find("=== run start: hostname=node1 controlURL=https://control.test tunFD=-1 mtu=0 pid="), std::string::npos);
  EXPECT_NE(log.find(" [user] see https://example.test/docs for help\n"), std::string::npos);
  EXPECT_NE(log.find("=== run end: closeErr=<nil> ==="), std::string::npos);
}

TEST(BridgeRun, ErrorThenEngineStoppedAndBrowseURL) {
  BridgeFixture f;
  f.script = [](bridgetest::FakeMeshServer& s) { s.up_result = Error::New("qvnet.Up: backend: boom"); };
  ASSERT_FALSE(f.b->Up("https://c", "k", "h"));
  EXPECT_TRUE(f.Last()->config.ForceLogin);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["state"] == "Error"; }));
  EXPECT_EQ(json::parse(f.b->Status())["error"], "qvnet.Up: backend: boom");
  ipn::Notify n;
  n.State = ipn::State::Stopped;
  f.Last()->Push(n);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["state"] == "Stopped"; }));
  EXPECT_FALSE(f.b->Down());

  // A login URL from the notification's BrowseToURL.
  f.script = [](bridgetest::FakeMeshServer& s) { s.up_blocks = true; };
  ASSERT_FALSE(f.b->Up("https://c", "", "h"));
  ipn::Notify b;
  b.BrowseToURL = "https://login.test/b";
  f.Last()->Push(b);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status())["state"] == "NeedsLogin"; }));
  EXPECT_EQ(json::parse(f.b->Status())["loginURL"], "https://login.test/b");
  EXPECT_FALSE(f.b->Down());
}

TEST(BridgeRun, StartRefusals) {
  BridgeFixture f;
  struct Case {
    int32_t tun_fd;
    bool flow;
    std::string want;
  } cases[] = {
      {kTUNFdPacketFlow, false, "TUNFdPacketFlow requires SetPacketFlow first"},
      {kTUNFdPacketFlow, true,
       "create packet-flow tun: newPacketFlowTUN is iOS-only; use TUNFdNative or adopt a real fd on this platform"},
  };
  EXPECT_EQ(f.b->Up("", "", "").Message(), "controlURL is required");
  for (const Case& c : cases) {
    f.b->SetPacketFlow(c.flow);
    EXPECT_EQ(f.b->UpWithTUN("https://c", "", "h", c.tun_fd, 0).Message(), c.want);
    EXPECT_TRUE(WaitUntil([&] {
      return f.BackendLog().find("=== run start: hostname=h controlURL=https://c tunFD=-3 mtu=0 pid=") != std::string::npos;
    }));
    EXPECT_EQ(json::parse(f.b->Status())["state"], "Stopped");
  }
  ASSERT_FALSE(f.b->Up("https://c", "", "h"));
  EXPECT_EQ(f.b->Up("https://c", "", "h").Message(), "tunnel already running; call Down first");
  EXPECT_FALSE(f.b->Down());
  // Down on a stopped bridge succeeds and still emits.
  f.b->SetListener(f.listener);
  EXPECT_FALSE(f.b->Down());
  EXPECT_EQ(f.listener->Parsed().back()["state"], "Stopped");
  EXPECT_EQ(f.listener->Docs().size(), 2u);

  // A start that fails, or throws, leaves no run and closes the server.
  f.script = [](bridgetest::FakeMeshServer& s) { s.start_err = Error::New("no state"); };
  EXPECT_EQ(f.b->Up("https://c", "", "h").Message(), "qvnet start: no state");
  EXPECT_EQ(f.Last()->close_calls(), 1);
  f.script = [](bridgetest::FakeMeshServer& s) { s.start_throws = true; };
  EXPECT_EQ(f.b->Up("https://c", "", "h").Message(), "qvnet start panic: boom in start");
  EXPECT_EQ(json::parse(f.b->Status())["state"], "Stopped");
}

TEST(BridgeRun, HangingCloseTimesOutAndBlocksTheNextStart) {
  BridgeFixture f;
  f.script = [](bridgetest::FakeMeshServer& s) { s.close_hangs = true; };
  ASSERT_FALSE(f.b->Up("https://c", "", "h"));
  auto first = f.Last();
  // The run's own tickers may still be armed: wait for the close's timer.
  const Time close_due = f.clock->Now().Add(std::chrono::seconds(8));
  auto down = std::async(std::launch::async, [&] { return f.b->Down(); });
  ASSERT_TRUE(WaitUntil([&] { return first->close_calls() == 1 && f.clock->ArmedAt(close_due) == 1; }));
  f.clock->Advance(std::chrono::seconds(8) - std::chrono::nanoseconds(1));
  EXPECT_EQ(down.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.clock->Advance(std::chrono::nanoseconds(1));
  Error err = down.get();
  EXPECT_EQ(err.Message(), "qvnet.Close timed out after 8s; shutdown continuing in background");
  EXPECT_EQ(json::parse(f.b->Status())["state"], "Stopped");
  ASSERT_TRUE(WaitUntil([&] { return f.BackendLog().find("=== run end: closeErr=qvnet.Close timed out after 8s; "
                                                           "shutdown continuing in background ===") != std::string::npos; }));
  EXPECT_EQ(f.BackendLog().find("grace window"), std::string::npos);

  // A start meanwhile waits for the old close, then gives up; its wait ends
  // with the log's grace window.
  const Time start_due = f.clock->Now().Add(std::chrono::seconds(30));
  auto start = std::async(std::launch::async, [&] { return f.b->Up("https://c", "", "h"); });
  ASSERT_TRUE(WaitUntil([&] { return f.clock->ArmedAt(start_due) == 2; }));
  f.clock->Advance(std::chrono::seconds(30));
  EXPECT_EQ(start.get().Message(), "previous engine still closing");
  ASSERT_TRUE(WaitUntil(
      [&] { return f.BackendLog().find("=== grace window elapsed; closing log ===") != std::string::npos; }));

  // Once the old close ends, a start goes ahead.
  f.script = nullptr;
  first->ReleaseClose();
  ASSERT_TRUE(WaitUntil([&] { return first->closed(); }));
  EXPECT_FALSE(f.b->Up("https://c", "", "h"));
  EXPECT_FALSE(f.b->Down());
}

// Nothing the run started keeps a dropped bridge alive: it goes, and its
// server is closed, even without Down.
TEST(BridgeRun, DroppedWhileRunningEndsItsRun) {
  BridgeFixture f;
  f.b->SetListener(f.listener);
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  ASSERT_FALSE(f.listener->WaitState("Running").is_null());
  auto srv = f.Last();
  std::weak_ptr<Bridge> weak = f.b;
  f.b.reset();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return srv->close_calls() == 1; }));
}

TEST(BridgeRun, HostnameFallbacks) {
  BridgeFixture f;
  ::mkdir(f.dir.c_str(), 0700);
  ::mkdir(f.EngineDir().c_str(), 0700);
  // "profile-abc" and {"Hostname":"golden-host"} in standard Base64.
  {
    std::ofstream o(f.EngineDir() + "/corvaned.state");
    o << R"({"_current-profile":"cHJvZmlsZS1hYmM=","profile-abc":"eyJIb3N0bmFtZSI6ImdvbGRlbi1ob3N0In0="})";
  }
  ASSERT_FALSE(f.b->Up("https://c", "", ""));
  EXPECT_EQ(json::parse(f.b->Status())["hostname"], "golden-host");
  EXPECT_FALSE(f.b->Down());

  ::unlink((f.EngineDir() + "/corvaned.state").c_str());
  ASSERT_FALSE(f.b->Up("https://c", "", ""));
  EXPECT_EQ(json::parse(f.b->Status())["hostname"], "os-host");
  EXPECT_FALSE(f.b->Down());

  f.os_hostname = "";
  ASSERT_FALSE(f.b->Up("https://c", "", ""));
  EXPECT_EQ(json::parse(f.b->Status())["hostname"], "velmora-1700000000");
  EXPECT_FALSE(f.b->Down());
}

// A descriptor handed to a start is the bridge's from the call on: every
// refusal before the device adopts it closes it, once.
TEST(BridgeRun, AHandedDescriptorIsClosedByEveryRefusal) {
  BridgeFixture f;
  // One end of a socket pair is handed over; the other tells whether it was
  // closed, whatever the engine's own tasks open under its number meanwhile.
  struct Pair {
    int handed = -1, kept = -1;
    Pair() {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      handed = fds[0];
      kept = fds[1];
    }
    ~Pair() { ::close(kept); }
    bool HandedClosed() const { return ::send(kept, "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE; }
  };
  {
    Pair p;
    EXPECT_EQ(f.b->UpWithTUN("", "", "h", p.handed, 0).Message(), "controlURL is required");
    EXPECT_TRUE(p.HandedClosed());
  }
  ASSERT_FALSE(f.b->Up("https://c", "", "h"));
  {
    Pair p;
    EXPECT_EQ(f.b->UpWithTUN("https://c", "", "h", p.handed, 0).Message(), "tunnel already running; call Down first");
    EXPECT_TRUE(p.HandedClosed());
  }
  EXPECT_FALSE(f.b->Down());
  {
    // A socket is no TUN device: adopting it fails, and closes it.
    Pair p;
    EXPECT_TRUE(f.b->UpWithTUN("https://c", "", "h", p.handed, 0));
    EXPECT_TRUE(p.HandedClosed());
  }
}

TEST(BridgeRun, SocketBindingFollowsTheTunMode) {
  BridgeFixture f;
  // Any negative descriptor but the special ones is userspace mode.
  for (int32_t fd : {-1, -7}) {
    ASSERT_FALSE(f.b->UpWithTUN("https://c", "", "h", fd, 0));
    EXPECT_NE(f.b->Logs(0).find(Sprintf("netns: bindConnToInterface active=false (tunFD=%d, userspace mode)", fd)),
              std::string::npos);
    EXPECT_FALSE(f.b->Down());
  }
}

TEST(BridgeRun, PreferenceNotifications) {
  BridgeFixture f;
  f.script = [](bridgetest::FakeMeshServer& s) { s.up_blocks = true; };
  ASSERT_FALSE(f.b->Up("https://c", "", "h"));
  ipn::Prefs p;
  p.RouteAll = true;
  p.AdvertiseRoutes = wire::List<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0"),
                                                netip::MustParsePrefix("10.1.0.0/16")};
  ipn::Notify n;
  n.Prefs = ipn::PrefsView(p);
  f.Last()->Push(n);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status()).contains("acceptRoutes"); }));
  json st = json::parse(f.b->Status());
  EXPECT_EQ(st["advertiseExit"], true);
  EXPECT_EQ(st["advertiseRoutes"], json::array({"10.1.0.0/16"}));
  // Without an exit node in use, a notification never lowers advertiseExit.
  ipn::Prefs q;
  q.ExitNodeID = "nEXIT";
  ipn::Notify m;
  m.Prefs = ipn::PrefsView(q);
  f.Last()->Push(m);
  ASSERT_TRUE(WaitUntil([&] { return json::parse(f.b->Status()).contains("exitNodeID"); }));
  st = json::parse(f.b->Status());
  EXPECT_EQ(st["exitNodeID"], "nEXIT");
  EXPECT_FALSE(st.contains("advertiseExit"));
  // Notes are logged after the fields change.
  EXPECT_TRUE(WaitUntil([&] {
    return f.b->Logs(0).find("exit-node: advertiseExit toggled true -> false (from ipn.Prefs)") != std::string::npos;
  }));
  EXPECT_FALSE(f.b->Down());
  EXPECT_EQ(json::parse(f.b->Status())["exitNodeID"], "nEXIT");
}

}  // namespace
}  // namespace halvern::bridge

namespace halvern::bridge {
namespace {

TEST(BridgeTun, ListenCorvnetPacket) {
  bridgetest::FakeMeshServer s;
  EXPECT_EQ(ListenCorvnetPacket(s, 7).error().Message(), "no corvnet IP yet \u2014 retry once connected");
  EXPECT_EQ(ListenCorvnetPacket(s, 70000).error().Message(), "port 70000 out of range");
  s.ip6 = netip::MustParseAddr("fd7a:115c:a1e0::5");
  ASSERT_TRUE(ListenCorvnetPacket(s, 9).ok());
  s.ip4 = netip::MustParseAddr("100.64.0.5");
  ASSERT_TRUE(ListenCorvnetPacket(s, 10).ok());
  auto l = s.Listens();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], std::make_pair(std::string("udp6"), std::string("[fd7a:115c:a1e0::5]:9")));
  EXPECT_EQ(l[1], std::make_pair(std::string("udp4"), std::string("100.64.0.5:10")));
}

}  // namespace
}  // namespace halvern::bridge

namespace halvern::bridge {
namespace {

// Emits from many threads, Status, logging and Down racing the watch: the
// listener still sees each eventSeq once, in order.
TEST(BridgeConcurrency, RacingEmitsStatusLoggingAndDown) {
  bridgetest::BridgeFixture f;
  f.script = [](bridgetest::FakeMeshServer& s) { s.up_blocks = true; };
  f.b->SetListener(f.listener);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        (void)f.b->Status();
        f.b->backendLogf("worker %d line %d", t, i);
        f.b->userLogf("user %d", i);
        if (i % 16 == 0) f.b->SetListener(f.listener);
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    ASSERT_FALSE(f.b->Up("https://c", "", "h"));
    ipn::Notify n;
    n.State = ipn::State::NeedsLogin;
    f.Last()->Push(n);  // taken by the watch, whose apply then races Down
    (void)f.b->Down();
  }
  stop = true;
  for (auto& t : threads) t.join();
  auto docs = f.listener->Parsed();
  for (size_t i = 0; i < docs.size(); ++i) ASSERT_EQ(docs[i]["eventSeq"], static_cast<int64_t>(i + 1));
}

}  // namespace
}  // namespace halvern::bridge
