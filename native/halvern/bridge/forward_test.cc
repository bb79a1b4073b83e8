#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/forward.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;

// A loopback echo server (or one that closes every connection at once, or after echoing a line).
class FwdEchoServer {
 public:
  explicit FwdEchoServer(bool close_at_once = false, bool close_after_line = false) {
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    port_ = ln_->LocalAddr().ip.port();
    task_ = Go("echo", [this, close_at_once, close_after_line] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        if (close_at_once) {
          (void)(*c)->Close();
          continue;
        }
        conns_.Go("echo-conn", [c = *c, close_after_line] {
          uint8_t buf[4096];
          for (;;) {
            auto n = c->Read(buf);
            if (!n.ok() || !c->Write(std::span<const uint8_t>(buf, *n)).ok()) break;
            if (close_after_line && std::find(buf, buf + *n, '\n') != buf + *n) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~FwdEchoServer() {
    (void)ln_->Close();
    task_.Join();
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<netio::Listener> ln_;
  int port_ = 0;
  TaskGroup conns_;
  Task task_;
};

std::shared_ptr<netio::Conn> FwdConnect(int port) {
  auto c = netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

std::string FwdRoundTrip(const std::shared_ptr<netio::Conn>& c, const std::string& msg) {
  if (!c || !c->Write(msg).ok()) return "";
  (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  std::string got;
  uint8_t buf[256];
  while (got.size() < msg.size()) {
    auto n = c->Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

nlohmann::json J(const std::string& s) { return nlohmann::json::parse(s); }

TEST(BridgeForwardPorts, HashedPortsAndFileFormat) {
  EXPECT_EQ(HashedPort("100.64.0.2:22"), 13935);
  EXPECT_EQ(HashedPort("[fd7a:115c:a1e0::1]:22"), 13899);
  EXPECT_EQ(HashedPort("mybox:5900"), 14138);
  EXPECT_EQ(JoinTarget("fd7a:115c:a1e0::1", 22), "[fd7a:115c:a1e0::1]:22");

  EXPECT_EQ(EncodeForwardPorts({{"mybox:5900", 14138}, {"100.64.0.2:22", 13935}}),
            R"({"100.64.0.2:22":13935,"mybox:5900":14138})");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{R"({"a:1":13400})", true}, {"{}", true},          {"[]", false},
               {R"({"a:1":"x"})", false},  {R"({"a:1":0})", false}, {R"({"a:1":70000})", false},
               {"not json", false},        {R"({"a:1":1.5})", false}};
  for (const Case& c : cases) EXPECT_EQ(ParseForwardPorts(c.text).has_value(), c.ok) << c.text;
}

TEST(BridgeForward, RelaysReusesAndLists) {
  BridgeFixture f;
  EXPECT_EQ(f.b->ActiveForwardsJSON(), R"({"byTarget":{},"withToken":[]})");
  EXPECT_EQ(f.b->OpenPortForward("127.0.0.1", 22, 0), R"({"ok":false,"error":"tunnel not running"})");
  f.UpAndRunning();
  FwdEchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());

  nlohmann::json r = J(f.b->OpenPortForward("127.0.0.1", echo.port(), 0));
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["token"], "fwd-1");
  const int port = r["localPort"];
  EXPECT_GE(port, kFixedPortFirst);
  EXPECT_LE(port, kFixedPortLast);

  auto c = FwdConnect(port);
  EXPECT_EQ(FwdRoundTrip(c, "hello mesh"), "hello mesh");

  // Reuse ignores the requested port.
  EXPECT_EQ(J(f.b->OpenPortForward("127.0.0.1", echo.port(), 40000)), r);
  nlohmann::json list = J(f.b->ActiveForwardsJSON());
  EXPECT_EQ(list["byTarget"][target], port);
  EXPECT_EQ(list["withToken"][0], (nlohmann::json{{"token", "fwd-1"}, {"target", target}, {"localPort", port}}));

  EXPECT_EQ(f.b->ClosePortForward("fwd-1"), R"({"ok":true})");
  EXPECT_EQ(f.b->ClosePortForward("fwd-99"), R"({"ok":true})");
  EXPECT_EQ(f.b->ActiveForwardsJSON(), R"({"byTarget":{},"withToken":[]})");
  // The relayed connection ends with its forward.
  uint8_t buf[8];
  (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  EXPECT_FALSE(c->Read(buf).ok());

  // Tokens go on counting across a stop and start.
  EXPECT_FALSE(f.b->Down());
  f.UpAndRunning();
  EXPECT_EQ(J(f.b->OpenPortForward("127.0.0.1", echo.port(), 0))["token"], "fwd-2");
}

TEST(BridgeForward, NcReachesTheEchoServerThroughAForward) {
  if (!bridgetest::HaveTool("nc")) GTEST_SKIP() << "nc missing";
  if (!bridgetest::HaveTool("timeout")) GTEST_SKIP() << "timeout missing";
  BridgeFixture f;
  f.UpAndRunning();
  FwdEchoServer echo(/*close_at_once=*/false, /*close_after_line=*/true);
  nlohmann::json r = J(f.b->OpenPortForward("127.0.0.1", echo.port(), 0));
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  // The server's close after the line travels back through the forward and ends nc.
  EXPECT_EQ(bridgetest::RunTool("printf 'hello through nc\\n' | timeout 30 nc 127.0.0.1 " +
                                std::to_string(r["localPort"].get<int>())),
            "hello through nc\n");
}

TEST(BridgeForward, Refusals) {
  BridgeFixture f;
  f.UpAndRunning();
  ASSERT_TRUE(J(f.b->OpenPortForward("mybox", 5900, 0))["ok"].get<bool>());
  const int taken = J(f.b->ActiveForwardsJSON())["byTarget"]["mybox:5900"];
  ASSERT_TRUE(J(f.b->ClosePortForward("fwd-1"))["ok"].get<bool>());
  struct Case {
    std::string host;
    int32_t port, requested;
    std::string error;
  } cases[] = {
      {"  ", 22, 0, "host is required"},
      {"h", 0, 0, "port must be positive"},
      {"h", -1, 0, "port must be positive"},
      {"h", 22, -1, "requestedLocalPort must be 0 (auto) or 1-65535"},
      {"h", 22, 70000, "requestedLocalPort must be 0 (auto) or 1-65535"},
      // A closed forward's port stays its target's.
      {"other", 22, taken, "local port " + std::to_string(taken) + " is already used by another mapping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.b->OpenPortForward(c.host, c.port, c.requested),
              nlohmann::ordered_json({{"ok", false}, {"error", c.error}}).dump())
        << c.host << " " << c.port << " " << c.requested;
  }
  // A port number past 65535 opens; its connections fail at the dial.
  nlohmann::json big = J(f.b->OpenPortForward("127.0.0.1", 70000, 0));
  ASSERT_TRUE(big["ok"].get<bool>());
  auto c = FwdConnect(big["localPort"]);
  uint8_t buf[8];
  (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  EXPECT_FALSE(c->Read(buf).ok());
}

TEST(BridgeForward, FixedPortsSurviveARestartAndATakenPortMovesOn) {
  BridgeFixture f;
  f.UpAndRunning();
  // Targets no other test forwards: tests run side by side, and each wants its
  // targets' hashed ports.
  const std::vector<std::pair<std::string, int>> targets = {
      {"100.64.0.12", 22}, {"fd7a:115c:a1e0::12", 22}, {"squatted-box", 5900}};
  std::vector<int> hashed;
  for (const auto& [host, port] : targets) hashed.push_back(HashedPort(JoinTarget(host, port)));
  // Another program holds the last target's hashed port.
  auto squatter =
      netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(hashed[2])));
  for (const auto& [host, port] : targets) {
    ASSERT_TRUE(J(f.b->OpenPortForward(host, port, 0))["ok"].get<bool>());
  }
  nlohmann::json by = J(f.b->ActiveForwardsJSON())["byTarget"];
  EXPECT_EQ(by["100.64.0.12:22"], hashed[0]);
  EXPECT_EQ(by["[fd7a:115c:a1e0::12]:22"], hashed[1]);
  if (squatter.ok()) {
    EXPECT_EQ(by["squatted-box:5900"], hashed[2] + 1);
  }
  FlushForwardPortsWrites();
  const std::string file = f.EngineDir() + "/forward_ports.json";
  EXPECT_EQ(bridgetest::ReadAll(file), EncodeForwardPorts({{"100.64.0.12:22", hashed[0]},
                                                           {"[fd7a:115c:a1e0::12]:22", hashed[1]},
                                                           {"squatted-box:5900", by["squatted-box:5900"].get<int>()}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new bridge on the same directory reads the file back.
  EXPECT_FALSE(f.b->Down());
  if (squatter.ok()) (void)(*squatter)->Close();
  BridgeFixture g;
  (void)::rmdir(g.dir.c_str());
  g.dir = f.dir;
  g.b = std::make_shared<Bridge>(f.dir, BridgeOptions{.clock = g.clock,
                                                        .new_server = [&g](MeshServerConfig) {
                                                          auto s = std::make_shared<FakeMeshServer>();
                                                          MutexLock l(*g.mu);
                                                          g.servers.push_back(s);
                                                          return Result<std::shared_ptr<MeshServer>>(
                                                              std::shared_ptr<MeshServer>(s));
                                                        },
                                                        .heartbeat = Duration::zero(),
                                                        .arm_crash_capture = false,
                                                        .set_env = false});
  g.UpAndRunning();
  EXPECT_EQ(J(g.b->OpenPortForward("squatted-box", 5900, 0))["localPort"], by["squatted-box:5900"]);
}

TEST(BridgeForward, IdleForwardClosesButALiveConnectionKeepsIt) {
  BridgeFixture f;
  f.UpAndRunning();
  FwdEchoServer echo;
  ASSERT_TRUE(J(f.b->OpenPortForward("127.0.0.1", echo.port(), 0))["ok"].get<bool>());
  nlohmann::json live = J(f.b->OpenPortForward("localhost", echo.port(), 0));
  ASSERT_TRUE(live["ok"].get<bool>());
  f.Last()->names["localhost"] = "127.0.0.1";
  auto c = FwdConnect(live["localPort"]);
  ASSERT_EQ(FwdRoundTrip(c, "x"), "x");

  // The idle one goes within a minute past 30; the live one stays for hours.
  for (int minute = 1; minute <= 31; ++minute) {
    f.clock->Advance(std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WaitUntil([&] {
    f.clock->Advance(std::chrono::seconds(10));
    return J(f.b->ActiveForwardsJSON())["withToken"].size() == 1;
  }));
  for (int minute = 0; minute < 180; ++minute) {
    f.clock->Advance(std::chrono::minutes(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  nlohmann::json list = J(f.b->ActiveForwardsJSON());
  ASSERT_EQ(list["withToken"].size(), 1u);
  EXPECT_EQ(list["withToken"][0]["token"], "fwd-2");
  EXPECT_EQ(FwdRoundTrip(c, "still"), "still");
}

TEST(BridgeForward, PeerCloseClosesTheClient) {
  BridgeFixture f;
  f.UpAndRunning();
  FwdEchoServer closer(/*close_at_once=*/true);
  nlohmann::json r = J(f.b->OpenPortForward("127.0.0.1", closer.port(), 0));
  auto c = FwdConnect(r["localPort"]);
  uint8_t buf[8];
  (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  auto n = c->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error(), netio::ErrTimeout());
}

TEST(BridgeForward, LoopbackPeerUIDIsTheConnectingUser) {
  auto ln = LocalListener::Listen(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  auto c = netio::DialTCP(Background(), (*ln)->Addr());
  ASSERT_TRUE(c.ok());
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.ok());
  auto uid = LoopbackPeerUID((*s)->LocalAddr().ip, (*s)->RemoteAddr().ip);
  ASSERT_TRUE(uid.ok()) << uid.error().Message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(CheckSameUser(**s));
}

TEST(BridgeForward, DialErrorLogIsPrivateAndBounded) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  const std::string path = dir + "/dial-errors.log";
  AppendDialError(dir, Time::Unix(1700000000, 5), "first");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(bridgetest::ReadAll(path).find(" first\n"), std::string::npos);
  const std::string big(3 << 20, 'x');
  { std::ofstream(path, std::ios::app) << big; }
  AppendDialError(dir, Time::Unix(1700000000, 5), "last");
  const std::string after = bridgetest::ReadAll(path);
  EXPECT_LT(after.size(), size_t{(1 << 20) + 200});
  EXPECT_TRUE(after.ends_with(" last\n"));
  // A symlink planted under the name is not followed.
  ::unlink(path.c_str());
  const std::string victim = dir + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  AppendDialError(dir, Time::Unix(1700000000, 5), "evil");
  EXPECT_EQ(bridgetest::ReadAll(victim), "keep");
}

}  // namespace
}  // namespace halvern::bridge
