#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/proxy_wire.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::FakeMeshServer;
using bridgetest::WaitUntil;

// An HTTP/1.0-style server: answers "<name> <method> <path>" and closes.
class ProxyWebServer {
 public:
  explicit ProxyWebServer(std::string name) : name_(std::move(name)) {
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    port_ = ln_->LocalAddr().ip.port();
    task_ = Go("web", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        conns_.Go("web-conn", [this, c = *c] {
          BufReader r(*c);
          auto h = ReadRequestHead(r);
          if (h.ok()) {
            (void)CopyRequestBody(*h, r, *c);  // echoes a body back first
            const std::string body = name_ + " " + h->method + " " + h->target + " host=" + h->Get("Host");
            (void)c->Write(HTTPReply(200, "OK", body));
          }
          (void)c->Close();
        });
      }
    });
  }
  ~ProxyWebServer() {
    (void)ln_->Close();
    task_.Join();
  }
  int port() const { return port_; }

 private:
  std::string name_;
  std::shared_ptr<netio::Listener> ln_;
  int port_ = 0;
  TaskGroup conns_;
  Task task_;
};

std::shared_ptr<netio::Conn> ProxyDial(const std::string& addr) {
  auto c = netio::DialTCP(Background(), netip::MustParseAddrPort(addr));
  EXPECT_TRUE(c.ok());
  if (c.ok()) (void)(*c)->SetReadDeadline(Time::Now().Add(std::chrono::seconds(15)));
  return c.ok() ? *c : nullptr;
}

// Writes `send`, then reads until `want` bytes came, `until` was seen, or
// the stream ended.
std::string ProxyExchange(const std::shared_ptr<netio::Conn>& c, const std::string& send, size_t want = 1 << 20,
                          const std::string& until = "") {
  if (!send.empty() && !c->Write(send).ok()) return "<write failed>";
  std::string got;
  uint8_t buf[4096];
  while (got.size() < want && (until.empty() || got.find(until) == std::string::npos)) {
    auto n = c->Read(buf);
    if (!n.ok()) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

std::string ProxyAddr(BridgeFixture& f, const std::string& mode = "both") {
  nlohmann::json r = nlohmann::json::parse(f.b->StartProxy(mode, "127.0.0.1:"));
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  return r.value("addr", "");
}

TEST(BridgeProxy, StartStopAndListenAddresses) {
  BridgeFixture f;
  EXPECT_EQ(f.b->StartProxy("", ""), R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  f.UpAndRunning();
  EXPECT_EQ(f.b->ProxyStatus(), R"({"ok":true,"running":false})");
  struct Case {
    std::string mode, addr, error;
  } refusals[] = {
      {"ftp", "", "mode must be socks5, http, or both"},
      {"", "127.0.0.1", "listenAddr: "},
      {"", ":8015", "listenAddr must be a loopback address (127.0.0.1 or ::1)"},
      {"", "0.0.0.0:8015", "listenAddr must be a loopback address (127.0.0.1 or ::1)"},
      {"", "[::]:8015", "listenAddr must be a loopback address (127.0.0.1 or ::1)"},
      {"", "192.0.2.1:8015", "listenAddr must be a loopback address (127.0.0.1 or ::1)"},
  };
  for (const Case& c : refusals) {
    nlohmann::json r = nlohmann::json::parse(f.b->StartProxy(c.mode, c.addr));
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << c.addr << " " << r;
  }
  nlohmann::json r = nlohmann::json::parse(f.b->StartProxy(" SOCKS5 ", "127.0.0.1:"));
  EXPECT_EQ(r["mode"], "socks5");
  const std::string addr = r["addr"];
  EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");
  // Same mode: the running one, whatever the address.
  EXPECT_EQ(nlohmann::json::parse(f.b->StartProxy("socks5", "127.0.0.1:1"))["addr"], addr);
  EXPECT_EQ(f.b->ProxyStatus(), nlohmann::ordered_json({{"ok", true}, {"running", true}, {"mode", "socks5"},
                                                          {"addr", addr}}).dump());
  // Another mode replaces it.
  EXPECT_EQ(nlohmann::json::parse(f.b->StartProxy("", "127.0.0.1:"))["mode"], "both");
  EXPECT_EQ(f.b->StopProxy(), R"({"ok":true,"running":false})");
  EXPECT_EQ(f.b->ProxyStatus(), R"({"ok":true,"running":false})");
}

// The document shows the running proxy, and each start or stop that changes
// it pushes one.
TEST(BridgeProxy, StatusDocumentShowsTheRunningProxy) {
  BridgeFixture f;
  f.UpAndRunning();
  const size_t before = f.listener->Docs().size();
  const std::string addr = ProxyAddr(f, "socks5");
  ASSERT_EQ(f.listener->Docs().size(), before + 1);
  const std::string tail = R"("proxyMode":"socks5","proxyAddr":")" + addr + R"("})";
  EXPECT_TRUE(f.listener->Docs().back().ends_with(tail)) << f.listener->Docs().back();
  EXPECT_TRUE(f.b->Status().ends_with(tail)) << f.b->Status();
  // The running proxy again: nothing changed, nothing pushed.
  (void)f.b->StartProxy("socks5", "");
  EXPECT_EQ(f.listener->Docs().size(), before + 1);
  // Another mode whose listener fails still pushes: the old proxy is gone.
  EXPECT_EQ(nlohmann::json::parse(f.b->StartProxy("http", "127.0.0.1:99999"))["ok"], false);
  ASSERT_EQ(f.listener->Docs().size(), before + 2);
  EXPECT_FALSE(nlohmann::json::parse(f.listener->Docs().back()).contains("proxyMode"));
  (void)ProxyAddr(f, "http");
  EXPECT_EQ(nlohmann::json::parse(f.listener->Docs().back())["proxyMode"], "http");
  EXPECT_EQ(f.b->StopProxy(), R"({"ok":true,"running":false})");
  ASSERT_EQ(f.listener->Docs().size(), before + 4);
  for (const std::string& doc : {f.listener->Docs().back(), f.b->Status()}) {
    nlohmann::json j = nlohmann::json::parse(doc);
    EXPECT_FALSE(j.contains("proxyMode") || j.contains("proxyAddr")) << doc;
  }
  (void)f.b->StopProxy();
  EXPECT_EQ(f.listener->Docs().size(), before + 4);
}

TEST(BridgeProxy, RawProtocolTable) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer web("peer");
  srv->names["peerbox"] = "127.0.0.1";
  const std::string addr = ProxyAddr(f);
  const std::string dead_port = [] {
    auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    const uint16_t p = ln->LocalAddr().ip.port();
    (void)ln->Close();
    return std::to_string(p);
  }();
  const uint16_t dp = static_cast<uint16_t>(std::stoi(dead_port));
  const std::string ok_greet("\x05\x01\x00", 3);
  auto socks_req = [](uint8_t cmd, uint8_t atyp, std::string addr, uint16_t port) {
    std::string s("\x05", 1);
    s.push_back(static_cast<char>(cmd));
    s.push_back('\0');
    s.push_back(static_cast<char>(atyp));
    s += addr;
    s.push_back(static_cast<char>(port >> 8));
    s.push_back(static_cast<char>(port & 0xff));
    return s;
  };
  struct Case {
    std::string name, send, want;
  } cases[] = {
      {"user/password only", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {"no methods", std::string("\x05\x00", 2), std::string("\x05\xff", 2)},
      {"BIND", ok_greet + socks_req(0x02, 0x01, std::string("\x7f\0\0\1", 4), 80),
       std::string("\x05\x00", 2) + SocksReply(0x07)},
      {"UDP ASSOCIATE", ok_greet + socks_req(0x03, 0x01, std::string("\x7f\0\0\1", 4), 80),
       std::string("\x05\x00", 2) + SocksReply(0x07)},
      {"ATYP 5", ok_greet + socks_req(0x01, 0x05, "", 80), std::string("\x05\x00", 2) + SocksReply(0x08)},
      {"refused dial", ok_greet + socks_req(0x01, 0x01, std::string("\x7f\0\0\1", 4), dp),
       std::string("\x05\x00", 2) + SocksReply(0x04)},
      {"empty", "", HTTPReply(400, "Bad Request", "empty or non-proxy request")},
      {"origin form", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8015\r\n\r\n",
       HTTPReply(400, "Bad Request", "not a proxy request")},
      {"https absolute", "GET https://peerbox/ HTTP/1.1\r\nHost: peerbox\r\n\r\n",
       HTTPReply(400, "Bad Request", "https targets go through CONNECT")},
      {"CONNECT refused", "CONNECT 127.0.0.1:" + dead_port + " HTTP/1.1\r\n\r\n", ""},
      {"unknown first byte", "xyz", ""},
  };
  for (const Case& c : cases) {
    auto conn = ProxyDial(addr);
    if (c.name == "empty") (void)conn->CloseWrite();
    std::string got = ProxyExchange(conn, c.send);
    if (c.name == "CONNECT refused") {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
      EXPECT_NE(got.find("dial 127.0.0.1:" + dead_port + ": "), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // SOCKS5 by name, with bytes sent before the reply came.
  auto conn = ProxyDial(addr);
  std::string req = ok_greet + socks_req(0x01, 0x03, std::string(1, 7) + "peerbox", web.port()) +
                    "GET /ahead HTTP/1.0\r\n\r\n";
  std::string got = ProxyExchange(conn, req);
  EXPECT_TRUE(got.starts_with(std::string("\x05\x00", 2) + SocksReply(0x00))) << got;
  EXPECT_NE(got.find("peer GET /ahead"), std::string::npos) << got;
}

TEST(BridgeProxy, ModeFilterDropsTheOtherProtocol) {
  BridgeFixture f;
  f.UpAndRunning();
  const std::string http_only = ProxyAddr(f, "http");
  EXPECT_EQ(ProxyExchange(ProxyDial(http_only), std::string("\x05\x01\x00", 3)), "");
  f.b->StopProxy();
  const std::string socks_only = ProxyAddr(f, "socks5");
  EXPECT_EQ(ProxyExchange(ProxyDial(socks_only), "GET http://x/ HTTP/1.1\r\n\r\n"), "");
}

TEST(BridgeProxy, EachRequestGoesToItsOwnHost) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer a("alpha"), b("beta");
  srv->names["alpha"] = "127.0.0.1";
  srv->names["beta"] = "127.0.0.1";
  const std::string addr = ProxyAddr(f);
  auto c = ProxyDial(addr);
  const std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
  std::string got = ProxyExchange(c,
                                  "POST http://alpha:" + pa + "/one HTTP/1.1\r\nHost: alpha:" + pa +
                                      "\r\nContent-Length: 5\r\n\r\nhello"
                                      "GET http://beta:" + pb + "/two?q=1 HTTP/1.1\r\nHost: beta:" + pb + "\r\n\r\n",
                                  1 << 20, "beta GET /two?q=1 host=beta:" + pb);
  EXPECT_NE(got.find("hello"), std::string::npos) << got;
  EXPECT_NE(got.find("alpha POST /one host=alpha:" + pa), std::string::npos) << got;
  EXPECT_NE(got.find("beta GET /two?q=1 host=beta:" + pb), std::string::npos) << got;
}

TEST(BridgeProxy, ACloseDelimitedAnswerEndsTheClientConnection) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  Task server = Go("old-web", [ln] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    BufReader r(**c);
    if (ReadRequestHead(r).ok()) (void)(*c)->Write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close");
    (void)(*c)->Close();
  });
  srv->names["old"] = "127.0.0.1";
  auto c = ProxyDial(ProxyAddr(f));
  ASSERT_TRUE(c->Write("GET http://old:" + std::to_string(ln->LocalAddr().ip.port()) + "/ HTTP/1.1\r\n\r\n").ok());
  std::string got;
  uint8_t buf[512];
  Result<size_t> n = c->Read(buf);
  for (; n.ok(); n = c->Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(n.error(), netio::ErrEOF());
  EXPECT_TRUE(got.ends_with("\r\n\r\nuntil close")) << got;
  server.Join();
}

TEST(BridgeProxy, CurlReachesAPeerByNameThreeWays) {
  if (!bridgetest::HaveTool("curl")) GTEST_SKIP() << "curl missing";
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer web("peer");
  srv->names["peerbox"] = "127.0.0.1";
  const std::string addr = ProxyAddr(f);
  const std::string url = "http://peerbox:" + std::to_string(web.port()) + "/index";
  const std::string base = "curl -s --max-time 20 --noproxy '' ";
  EXPECT_EQ(bridgetest::RunTool(base + "--socks5-hostname " + addr + " " + url), "peer GET /index host=peerbox:" +
                                                                          std::to_string(web.port()));
  EXPECT_EQ(bridgetest::RunTool(base + "-x http://" + addr + " " + url), "peer GET /index host=peerbox:" +
                                                                  std::to_string(web.port()));
  EXPECT_EQ(bridgetest::RunTool(base + "-p -x http://" + addr + " " + url), "peer GET /index host=peerbox:" +
                                                                     std::to_string(web.port()));
  // Another user of this machine is refused.
  if (::geteuid() == 0 && bridgetest::HaveTool("setpriv")) {
    EXPECT_EQ(bridgetest::RunTool("setpriv --reuid 65534 --regid 65534 --clear-groups " + base + "-x http://" + addr + " " +
                       url),
              "");
    EXPECT_TRUE(WaitUntil([&] { return f.BackendLog().find("proxy: refused connection from") != std::string::npos; }));
  }
}

TEST(BridgeProxy, ExitNodeRoutingAndSetExitNodeClosesClients) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer web("site");
  const std::string port = std::to_string(web.port());
  srv->names["meshbox"] = "127.0.0.1";
  srv->resolve["meshbox"] = "100.64.0.9";
  srv->resolve["public.example"] = "127.0.0.1";
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode("nEXIT"))["ok"], true);
  const std::string addr = ProxyAddr(f);

  EXPECT_NE(ProxyExchange(ProxyDial(addr), "GET http://public.example:" + port + "/ HTTP/1.1\r\n\r\n", 1 << 20, "site GET")
                .find("site GET /"),
            std::string::npos);
  EXPECT_NE(ProxyExchange(ProxyDial(addr), "GET http://meshbox:" + port + "/ HTTP/1.1\r\n\r\n", 1 << 20, "site GET").find("site GET /"),
            std::string::npos);
  std::vector<std::string> dials = srv->Dials();
  EXPECT_NE(std::find(dials.begin(), dials.end(), "netstack 127.0.0.1:" + port), dials.end());
  EXPECT_NE(std::find(dials.begin(), dials.end(), "tcp meshbox:" + port), dials.end());
  EXPECT_EQ(std::find(dials.begin(), dials.end(), "tcp public.example:" + port), dials.end());
  // A failed exit-node dial is not retried directly.
  std::string got = ProxyExchange(ProxyDial(addr), "GET http://nowhere.example/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway")) << got;
  EXPECT_EQ(srv->Dials().size(), dials.size());

  // An open tunnel is reset when the exit node changes.
  auto tunnel = ProxyDial(addr);
  ASSERT_TRUE(ProxyExchange(tunnel, "CONNECT meshbox:" + port + " HTTP/1.1\r\n\r\n", 10).starts_with("HTTP/1.1 200"));
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode(""))["ok"], true);
  uint8_t buf[64];
  Result<size_t> n = tunnel->Read(buf);
  while (n.ok()) n = tunnel->Read(buf);  // the rest of the 200 reply
  EXPECT_NE(n.error(), netio::ErrTimeout());
  EXPECT_EQ(f.b->CloseAllProxyConnsForTest(), 0);
}

// The backend lines of the exit-node changes (none in the user log), and a
// first selection leaves open connections alone.
TEST(BridgeProxy, ExitNodeChangesCloseProxyConnectionsAndSaySo) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer web("site");
  const std::string port = std::to_string(web.port());
  srv->names["meshbox"] = "127.0.0.1";
  srv->resolve["meshbox"] = "100.64.0.9";
  const std::string addr = ProxyAddr(f);
  auto open_tunnel = [&] {
    auto t = ProxyDial(addr);
    EXPECT_TRUE(ProxyExchange(t, "CONNECT meshbox:" + port + " HTTP/1.1\r\n\r\n", 1 << 20, "\r\n\r\n")
                    .starts_with("HTTP/1.1 200"));
    return t;
  };
  auto lines = [&](const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& l : nlohmann::json::parse(f.b->Logs(0))) {
      const std::string text = l["text"];
      if (l["tag"] == tag && (text.starts_with("exit-node: changed") || text.starts_with("exit-node: cleared") ||
                              text.starts_with("proxy: closed"))) {
        out.push_back(text);
      }
    }
    return out;
  };

  auto first = open_tunnel();
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode("nA"))["ok"], true);
  EXPECT_NE(ProxyExchange(first, "GET / HTTP/1.1\r\n\r\n", 1 << 20, "site GET").find("site GET /"),
            std::string::npos);
  // The site closes after its answer, but the proxy notices that on its own
  // time; dropping the tunnel here keeps it out of the next change's count.
  f.b->CloseAllProxyConnsForTest();
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode("nA"))["ok"], true);  // the same one again

  auto second = open_tunnel();
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode("nB"))["ok"], true);
  auto third = open_tunnel();
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode(""))["ok"], true);
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode(""))["ok"], true);  // nothing left to close
  EXPECT_EQ(lines("backend"), (std::vector<std::string>{
                                  "exit-node: changed nA -> nB, closed 1 proxy conns to re-route via new exit",
                                  "exit-node: cleared, closed 1 proxy conns to free wgengine /0"}));
  EXPECT_EQ(lines("user"), (std::vector<std::string>{"exit-node: cleared (tunnel was running)",
                                                     "exit-node: cleared (tunnel was running)"}));
  for (const auto& t : {second, third}) {
    uint8_t buf[64];
    Result<size_t> n = t->Read(buf);
    while (n.ok()) n = t->Read(buf);
    EXPECT_NE(n.error(), netio::ErrTimeout());
  }
}

TEST(BridgeProxy, AfterTheExitNodeWentAwayOnlyMeshDestinations) {
  BridgeFixture f;
  auto srv = f.UpAndRunning();
  ProxyWebServer web("mesh");
  const std::string port = std::to_string(web.port());
  srv->names["meshbox"] = "127.0.0.1";
  srv->resolve["meshbox"] = "100.64.0.9";
  srv->resolve["public.example"] = "127.0.0.1";
  ASSERT_EQ(nlohmann::json::parse(f.b->SetExitNode("nEXIT"))["ok"], true);
  corvcfg::Node n;
  n.ID = corvcfg::NodeID(5);
  n.StableID = corvcfg::StableNodeID("nEXIT");
  n.AllowedIPs = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.5/32"),
                                            netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
  ipn::Notify offers;
  offers.PeersChanged = std::vector<corvcfg::NodeView>{corvcfg::NodeView(n)};
  ASSERT_TRUE(f.b->ApplyIPNNotify(offers, srv));
  ipn::Notify gone;
  gone.PeersRemoved = std::vector<corvcfg::NodeID>{corvcfg::NodeID(5)};
  ASSERT_TRUE(f.b->ApplyIPNNotify(gone, srv));
  ASSERT_EQ(nlohmann::json::parse(f.b->Status())["exitNodeLost"], "nEXIT");

  const std::string addr = ProxyAddr(f);
  const size_t dials = srv->Dials().size();
  auto socks = ProxyDial(addr);
  std::string req("\x05\x01\x00\x05\x01\x00\x03", 7);
  req.push_back(static_cast<char>(std::string("public.example").size()));
  req += "public.example";
  req.push_back(static_cast<char>(web.port() >> 8));
  req.push_back(static_cast<char>(web.port() & 0xff));
  EXPECT_EQ(ProxyExchange(socks, req), std::string("\x05\x00", 2) + SocksReply(0x01));
  EXPECT_EQ(ProxyExchange(ProxyDial(addr), "GET http://public.example:" + port + "/ HTTP/1.1\r\n\r\n"),
            HTTPReply(502, "Bad Gateway", "exit node went away"));
  EXPECT_EQ(srv->Dials().size(), dials);  // nothing dialled directly
  EXPECT_NE(ProxyExchange(ProxyDial(addr), "GET http://meshbox:" + port + "/ HTTP/1.1\r\n\r\n", 1 << 20,
                          "mesh GET").find("mesh GET /"),
            std::string::npos);
}

}  // namespace
}  // namespace halvern::bridge
