#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/proxy_wire.h"
#include "net/netio/server_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;

class IngWebServer {
 public:
  explicit IngWebServer(std::string name) : name_(std::move(name)) {
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    port_ = ln_->LocalAddr().ip.port();
    task_ = Go("ing-web", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        BufReader r(**c);
        if (ReadRequestHead(r).ok()) (void)(*c)->Write(HTTPReply(200, "OK", name_));
        (void)(*c)->Close();
      }
    });
  }
  ~IngWebServer() {
    (void)ln_->Close();
    task_.Join();
  }
  int port() const { return port_; }

 private:
  std::string name_;
  std::shared_ptr<netio::Listener> ln_;
  int port_ = 0;
  Task task_;
};

std::string IngExchange(const std::string& addr, const std::string& send) {
  auto c = netio::DialTCP(Background(), netip::MustParseAddrPort(addr));
  if (!c.ok()) return "<dial failed>";
  (void)(*c)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
  if (!send.empty()) (void)(*c)->Write(send);
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

TEST(BridgeIngress, RelaysAnswers503AndRetargets) {
  BridgeFixture f;
  EXPECT_EQ(f.b->OpenIngressForward(8080, 80), R"({"ok":false,"error":"tunnel not running"})");
  auto srv = f.UpAndRunning();
  EXPECT_EQ(f.b->OpenIngressForward(0, 80), R"({"ok":false,"error":"both ports must be positive"})");
  IngWebServer one("one"), two("two");
  EXPECT_EQ(f.b->OpenIngressForward(8080, one.port()), R"({"ok":true,"token":"ing-1","localPort":8080})");
  const std::string mesh = srv->MeshListenAddr(8080);
  ASSERT_FALSE(mesh.empty());
  EXPECT_TRUE(IngExchange(mesh, "GET / HTTP/1.1\r\n\r\n").ends_with("one"));
  nlohmann::json list = nlohmann::json::parse(f.b->ActiveForwardsJSON());
  EXPECT_EQ(list["withToken"][0], (nlohmann::json{{"token", "ing-1"},
                                                   {"target", "127.0.0.1:" + std::to_string(one.port())},
                                                   {"localPort", 8080}}));
  // Another local port: same token, new connections go there.
  EXPECT_EQ(f.b->OpenIngressForward(8080, two.port()), R"({"ok":true,"token":"ing-1","localPort":8080})");
  EXPECT_TRUE(IngExchange(mesh, "GET / HTTP/1.1\r\n\r\n").ends_with("two"));
  // A mesh port past 65535 fails at the listen.
  EXPECT_EQ(nlohmann::json::parse(f.b->OpenIngressForward(70000, 80))["error"].get<std::string>().rfind("listen: ", 0),
            0u);

  // The local service is down.
  const int dead = [] {
    auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    const int p = ln->LocalAddr().ip.port();
    (void)ln->Close();
    return p;
  }();
  EXPECT_EQ(nlohmann::json::parse(f.b->OpenIngressForward(9090, dead))["token"], "ing-2");
  const std::string mesh2 = srv->MeshListenAddr(9090);
  const std::string page = IngExchange(mesh2, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << page;
  EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(page.find("target: 127.0.0.1:" + std::to_string(dead)), std::string::npos);
  const size_t body_at = page.find("\r\n\r\n") + 4;
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body_at) + "\r\n"), std::string::npos);
  EXPECT_EQ(IngExchange(mesh2, std::string("\x16\x03\x01\x02\x00", 5)), "");  // a TLS hello
  EXPECT_EQ(IngExchange(mesh2, "GE"), "");                                     // too short in 2 s
  EXPECT_NE(bridgetest::ReadAll(f.EngineDir() + "/dial-errors.log").find("ingress-forward ing-2: dial"),
            std::string::npos);

  EXPECT_EQ(f.b->ClosePortForward("ing-2"), R"({"ok":true})");
  EXPECT_EQ(f.b->CloseIngressForward("ing-1"), R"({"ok":true})");
  EXPECT_EQ(f.b->ActiveForwardsJSON(), R"({"byTarget":{},"withToken":[]})");
}

TEST(BridgeIngress, OpensslGetsNothingFromAStoppedService) {
  if (!bridgetest::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
  if (!bridgetest::HaveTool("timeout")) GTEST_SKIP() << "timeout missing";
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  const int dead = [] {
    auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    const int p = ln->LocalAddr().ip.port();
    (void)ln->Close();
    return p;
  }();
  ASSERT_EQ(nlohmann::json::parse(f.b->OpenIngressForward(9443, dead))["token"], "ing-1");
  const std::string mesh = srv->MeshListenAddr(9443);
  ASSERT_FALSE(mesh.empty());
  const std::string out =
      bridgetest::RunTool("timeout 30 openssl s_client -connect " + mesh + " </dev/null", /*with_stderr=*/true);
  // The hello reached the bridge (it logged the failed dial) and nothing came back: no 503 page.
  EXPECT_NE(out.find("CONNECTED("), std::string::npos) << out;
  EXPECT_NE(out.find("SSL handshake has read 0 bytes"), std::string::npos) << out;
  EXPECT_EQ(out.find("503"), std::string::npos) << out;
  EXPECT_NE(bridgetest::ReadAll(f.EngineDir() + "/dial-errors.log").find("ingress-forward ing-1: dial"),
            std::string::npos);
  EXPECT_EQ(f.b->CloseIngressForward("ing-1"), R"({"ok":true})");
}

// Mesh connections past a peer address's cap are refused while another peer
// is served; one that sends nothing to a stopped service is closed once the
// 503 probe's read gives up; the tasks go back to what they were.
TEST(BridgeIngress, ConnectionsPastAPeersCapAreRefusedAndAnotherPeerIsServed) {
  using netio::testing::ClosedWithin;
  using netio::testing::DialTCPFrom;
  BridgeFixture f([](bridge::BridgeOptions& o) { o.ingress_limits = {.max_total = 12, .max_per_source = 4}; });
  auto srv = f.UpAndRunning();
  netio::testing::EchoService echo;
  ASSERT_EQ(nlohmann::json::parse(f.b->OpenIngressForward(8080, echo.addr().port()))["token"], "ing-1");
  const netip::AddrPort mesh = netip::MustParseAddrPort(srv->MeshListenAddr(8080));
  const int64_t baseline = LiveTasks();
  {
    std::vector<std::shared_ptr<netio::Conn>> flood;
    for (int i = 0; i < 20; i++) flood.push_back(DialTCPFrom("127.0.0.3", mesh));
    int closed = 0;
    for (auto& c : flood) {
      ASSERT_TRUE(c);
      closed += ClosedWithin(*c, kSecond) ? 1 : 0;
    }
    EXPECT_EQ(closed, 16) << "four relayed, the rest refused";
    std::shared_ptr<netio::Conn> honest = DialTCPFrom("127.0.0.2", mesh);
    ASSERT_TRUE(honest && honest->Write(std::string_view("ping")).ok());
    (void)honest->SetReadDeadline(Time::Now().Add(10 * kSecond));
    std::array<uint8_t, 4> back{};
    EXPECT_FALSE(netio::ReadFull(*honest, back));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back.data()), back.size()), "ping");
    for (auto& c : flood) (void)c->Close();
    (void)honest->Close();
  }
  EXPECT_TRUE(WaitUntil([&] { return LiveTasks() <= baseline; })) << LiveTasks() << " > " << baseline;

  const int dead = [] {
    auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    const int p = ln->LocalAddr().ip.port();
    (void)ln->Close();
    return p;
  }();
  ASSERT_EQ(nlohmann::json::parse(f.b->OpenIngressForward(9090, dead))["token"], "ing-2");
  std::shared_ptr<netio::Conn> silent = DialTCPFrom("127.0.0.2", netip::MustParseAddrPort(srv->MeshListenAddr(9090)));
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(*silent, 3 * 2 * kSecond));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("ingress: silent connection to a stopped service closed after %lld ms (read deadline 2000 ms)\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(f.b->CloseIngressForward("ing-2"), R"({"ok":true})");
  EXPECT_EQ(f.b->CloseIngressForward("ing-1"), R"({"ok":true})");
}

// The local service answers "<its socket's view of the sender>:<data>".
class IngUDPEchoSender {
 public:
  IngUDPEchoSender() {
    svc_ = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    task_ = Go("udp-svc", [svc = svc_] {
      uint8_t buf[1500];
      for (;;) {
        netip::AddrPort from;
        auto n = svc->ReadFrom(buf, &from);
        if (!n.ok()) return;
        std::string reply = from.String() + ":" + std::string(reinterpret_cast<char*>(buf), *n);
        (void)svc->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                           from);
      }
    });
  }
  ~IngUDPEchoSender() {
    (void)svc_->Close();
    task_.Join();
  }
  int port() const { return svc_->LocalAddr().ip.port(); }

 private:
  std::shared_ptr<netio::PacketConn> svc_;
  Task task_;
};

TEST(BridgeIngress, TwoSocatPeersGetSeparateUDPSessions) {
  if (!bridgetest::HaveTool("socat")) GTEST_SKIP() << "socat missing";
  if (!bridgetest::HaveTool("timeout")) GTEST_SKIP() << "timeout missing";
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  IngUDPEchoSender svc;
  ASSERT_EQ(nlohmann::json::parse(f.b->OpenIngressUDPForward(5353, svc.port()))["token"], "ing-udp-1");
  const std::string mesh = srv->MeshPacketAddr(5353);
  ASSERT_FALSE(mesh.empty());
  // Each socat is its own peer (own source port), both at once; -t bounds the wait for the answer.
  auto socat = [&](const std::string& msg) {
    return bridgetest::RunTool("printf '" + msg + "' | timeout 30 socat -t 5 - UDP:" + mesh);
  };
  std::string ra, rb;
  {
    Task a = Go("socat-a", [&] { ra = socat("from-a"); });
    rb = socat("from-b");
    a.Join();
  }
  ASSERT_TRUE(ra.ends_with(":from-a")) << ra;
  ASSERT_TRUE(rb.ends_with(":from-b")) << rb;
  EXPECT_NE(ra.substr(0, ra.find(":from")), rb.substr(0, rb.find(":from")));
  EXPECT_EQ(f.b->CloseIngressUDPForward("ing-udp-1"), R"({"ok":true})");
}

TEST(BridgeIngress, UDPSessionsPerRemoteAddress) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  // The local service answers "<its socket's view of the sender>:<data>".
  auto svc = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  Task svc_task = Go("udp-svc", [svc] {
    uint8_t buf[1500];
    for (;;) {
      netip::AddrPort from;
      auto n = svc->ReadFrom(buf, &from);
      if (!n.ok()) return;
      std::string reply = from.String() + ":" + std::string(reinterpret_cast<char*>(buf), *n);
      (void)svc->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                         from);
    }
  });
  nlohmann::json r = nlohmann::json::parse(f.b->OpenIngressUDPForward(5353, svc->LocalAddr().ip.port()));
  EXPECT_EQ(r["token"], "ing-udp-1");
  EXPECT_EQ(r["localPort"], 5353);
  const netip::AddrPort mesh = netip::MustParseAddrPort(srv->MeshPacketAddr(5353));
  auto a = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  auto b = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  auto ask = [&](const std::shared_ptr<netio::PacketConn>& c, const std::string& msg) {
    (void)c->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), mesh);
    (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(10)));
    uint8_t buf[1500];
    netip::AddrPort from;
    auto n = c->ReadFrom(buf, &from);
    return n.ok() ? std::string(reinterpret_cast<char*>(buf), *n) : std::string("<none>");
  };
  const std::string ra = ask(a, "from-a"), rb = ask(b, "from-b");
  ASSERT_TRUE(ra.ends_with(":from-a")) << ra;
  ASSERT_TRUE(rb.ends_with(":from-b")) << rb;
  // Separate local sockets, and each one stays with its sender.
  EXPECT_NE(ra.substr(0, ra.find(":from")), rb.substr(0, rb.find(":from")));
  EXPECT_EQ(ask(a, "again").substr(0, ra.find(":from")), ra.substr(0, ra.find(":from")));
  EXPECT_EQ(f.b->CloseIngressUDPForward("ing-udp-1"), R"({"ok":true})");
  EXPECT_EQ(f.b->ActiveForwardsJSON(), R"({"byTarget":{},"withToken":[]})");
  (void)svc->Close();
}

}  // namespace
}  // namespace halvern::bridge
