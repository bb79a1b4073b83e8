// The server against a fake backend: ports, listeners, request checks,
// headers, dispatch and the debug routes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>

#include "health/health.h"
#include "ipn/peerapi/peerapi_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::peerapi {
namespace {

using testing::FakeBackend;

struct serverFixture {
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>();
  std::vector<std::string> logs;
  Mutex logMu;
  std::shared_ptr<Server> ps;

  explicit serverFixture(Server::Options opts = {}) {
    ps = Server::New(b, logger::FromLines([this](std::string_view l) {
                       MutexLock lk(logMu);
                       logs.emplace_back(l);
                     }),
                     std::move(opts));
  }
  httpapi::ResponseRecorder Do(int peer, const std::string& path, const std::string& host = "peer",
                               std::map<std::string, std::string> headers = {}) {
    httpapi::Request r;
    r.path = path;
    r.host = host;
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    httpapi::ResponseRecorder rec;
    Handler(ps, testing::ConnFrom(*b, peer), b).ServeHTTP(rec, r);
    return rec;
  }
  bool Logged(std::string_view needle) {
    MutexLock lk(logMu);
    for (const auto& l : logs) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

int64_t metricValue(std::string_view name) {
  for (auto* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

TEST(PeerAPIPortsTest, DerivedFromTheLastThreeBytes) {
  EXPECT_EQ(PreferredPorts(netip::MustParseAddr("100.64.0.1")),
            (std::array<uint16_t, 5>{58436, 36467, 45098, 55837, 52376}));
  // Same last three bytes, same ports; a different byte, different ports.
  EXPECT_EQ(PreferredPorts(netip::MustParseAddr("fd7a:115c:a1e0::12:3456")),
            PreferredPorts(netip::MustParseAddr("2001:db8:ffff::9:12:3456")));
  EXPECT_NE(PreferredPorts(netip::MustParseAddr("fd7a:115c:a1e0::12:3456")),
            PreferredPorts(netip::MustParseAddr("fd7a:115c:a1e0::12:3457")));
  for (uint16_t p : PreferredPorts(netip::MustParseAddr("10.1.2.3"))) EXPECT_GE(p, 32768);
}

TEST(PeerAPIListenTest, FallsBackToAnyPortThenToAFakeListener) {
  std::vector<uint16_t> tried;
  bool allowZero = true;
  Server::Options opts;
  opts.listenTCP = [&](const netip::AddrPort& at) -> Result<std::shared_ptr<netio::Listener>> {
    tried.push_back(at.port());
    if (at.port() == 0 && allowZero) return netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    return Error::New("address already in use");
  };
  serverFixture f(std::move(opts));
  const netip::Addr ip = netip::MustParseAddr("127.0.0.1");
  auto ln = f.ps->Listen(ip);
  ASSERT_TRUE(ln.ok());
  const auto want = PreferredPorts(ip);
  EXPECT_EQ(tried, (std::vector<uint16_t>{want[0], want[1], want[2], want[3], want[4], 0}));
  EXPECT_NE((*ln)->port, 0);
  EXPECT_EQ((*ln)->port, (*ln)->ln->LocalAddr().ip.port());
  EXPECT_EQ((*ln)->urlStr, "http://127.0.0.1:" + std::to_string((*ln)->port));

  allowZero = false;
  auto fake = f.ps->Listen(ip);
  ASSERT_TRUE(fake.ok());
  EXPECT_EQ((*fake)->port, 1);
  EXPECT_EQ((*fake)->ln->LocalAddr().ip.port(), 1);
  EXPECT_TRUE(f.Logged("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: "
                       "address already in use"));
  // Accept blocks until Close, then reports the listener closed.
  Task accept = Go("fake-accept", [&] { EXPECT_FALSE((*fake)->ln->Accept().ok()); });
  (*fake)->Close();
  (*fake)->Close();
  accept.Join();
}

// Writes one HTTP/1.1 request on c and reads the answer until the server
// closes.
std::string pipeRoundTrip(const std::shared_ptr<netio::Conn>& c, const std::string& req) {
  // A refused connection may be closed before the request is written.
  (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = c->Read(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

TEST(PeerAPIListenTest, UserspaceOnlyOpensNoSocketButServesConn) {
  serverFixture f;
  f.b->onlyNetstack = true;
  // An address no other test listens on, so a refused connect means ours opened nothing.
  const netip::Addr ip = netip::MustParseAddr("127.0.0.61");
  auto ln = f.ps->Listen(ip);
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ((*ln)->port, PreferredPorts(ip)[0]);
  (*ln)->StartServe();
  // Nothing listens on the host.
  auto dial = netio::DialTCP(Background(), netip::AddrPort(ip, (*ln)->port));
  EXPECT_FALSE(dial.ok());

  auto [client, server] = netio::Pipe(64 << 10);
  (*ln)->ServeConn(netip::MustParseAddrPort("127.0.0.2:5555"), server);
  const std::string got = pipeRoundTrip(client, "GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("<h1>Hello, Ann &lt;Owner&gt; (127.0.0.2)</h1>"), std::string::npos) << got;
  (*ln)->Close();
}

TEST(PeerAPIServeConnTest, ShortHTTP1RequestIsServed) {
  // Fewer bytes than the HTTP/2 preface, and the client waits.
  serverFixture f;
  auto ln = std::make_shared<Listener>(f.ps, netip::MustParseAddr("127.0.0.1"), nullptr, 1234);
  auto [client, server] = netio::Pipe(64 << 10);
  ln->ServeConn(netip::MustParseAddrPort("127.0.0.2:5555"), server);
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_LT(req.size(), 24u);
  const std::string got = pipeRoundTrip(client, req);
  // Answered (without a Host it is refused) rather than left waiting.
  EXPECT_NE(got.find("HTTP/1.1 403"), std::string::npos) << got;
  EXPECT_NE(got.find("invalid peerapi request"), std::string::npos) << got;
  ln->Close();
}

TEST(PeerAPIServeConnTest, UnknownPeerOrNoNetmapClosesTheConnection) {
  serverFixture f;
  auto ln = std::make_shared<Listener>(f.ps, netip::MustParseAddr("127.0.0.1"), nullptr, 1234);
  auto [client, server] = netio::Pipe(64 << 10);
  ln->ServeConn(netip::MustParseAddrPort("127.0.0.9:5555"), server);
  EXPECT_EQ(pipeRoundTrip(client, "GET / HTTP/1.1\r\nHost: peer\r\n\r\n"), "");
  EXPECT_TRUE(f.Logged("peerapi: unknown peer 127.0.0.9:5555")) << ::testing::PrintToString(f.logs);
  // After Close a connection is refused at once.
  ln->Close();
  auto [c2, s2] = netio::Pipe(64 << 10);
  ln->ServeConn(netip::MustParseAddrPort("127.0.0.2:5555"), s2);
  EXPECT_EQ(pipeRoundTrip(c2, "GET / HTTP/1.1\r\nHost: peer\r\n\r\n"), "");
}

TEST(PeerAPIRequestChecksTest, RefusalsGive403AndCountOnce) {
  // The backend publishes the counters at start-up; the server shares them.
  if (!clientmetric::HasPublished("peerapi_invalid_requests")) (void)clientmetric::NewCounter("peerapi_invalid_requests");
  serverFixture f;
  struct tc {
    const char* name;
    int peer;
    std::string host;
    std::map<std::string, std::string> headers;
    int want;
    std::string reason;
  };
  const std::vector<tc> cases = {
      {"host peer", 2, "peer", {}, 200, ""},
      {"self v4 with port", 2, "100.64.0.1:1234", {}, 200, ""},
      {"self v6 with port", 2, "[fd7a:115c:a1e0::1]:80", {}, 200, ""},
      {"self without port", 2, "100.64.0.1", {}, 403, "not an ip:port"},
      {"foreign address", 2, "100.64.0.2:80", {}, 403, "100.64.0.2 not found in self addresses"},
      {"empty referer passes", 2, "peer", {{"Referer", ""}}, 200, ""},
      {"referer", 2, "peer", {{"Referer", "http://evil/"}}, 403, "unexpected Referer"},
      {"origin", 2, "peer", {{"Origin", "http://evil"}}, 403, "unexpected Origin"},
      {"masquerade address", 4, "100.99.0.1:80", {}, 200, ""},
      {"real address under masquerade", 4, "100.64.0.1:80", {}, 403, "100.64.0.1 not found in self addresses"},
      {"masquerade is v4 only", 4, "[fd7a:115c:a1e0::1]:80", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = metricValue("peerapi_invalid_requests");
    auto rec = f.Do(c.peer, "/", c.host, c.headers);
    EXPECT_EQ(rec.code(), c.want);
    if (c.want == 403) {
      EXPECT_EQ(rec.body(), "invalid peerapi request\n");
      EXPECT_EQ(metricValue("peerapi_invalid_requests"), before + 1);
      EXPECT_TRUE(f.Logged("peerapi: invalid request from 127.0.0." + std::to_string(c.peer) + ":40000: " + c.reason))
          << c.reason;
    } else {
      EXPECT_EQ(metricValue("peerapi_invalid_requests"), before);
    }
  }
}

TEST(PeerAPISecurityHeadersTest, BrowserLikeRequests) {
  struct tc {
    std::map<std::string, std::string> headers;
    bool want;
  };
  const std::vector<tc> cases = {
      {{}, false},
      {{{"User-Agent", "curl/7.88.1"}}, false},
      {{{"User-Agent", "Mozilla/5.0"}}, true},
      {{{"User-Agent", "a b c"}}, false},
      {{{"User-Agent", "a b c d"}}, true},
      {{{"Accept-Encoding", "gzip"}}, false},
      {{{"Accept-Encoding", "gzip, DEFLATE"}}, true},
      {{{"Accept-Encoding", "gzip,deflate-x"}}, false},
      {{{"Accept-Language", ""}}, false},
      {{{"Accept-Language", "en"}}, true},
  };
  serverFixture f;
  for (const auto& c : cases) {
    httpapi::Request r;
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    EXPECT_EQ(peerAPIRequestShouldGetSecurityHeaders(r), c.want) << ::testing::PrintToString(c.headers);
    auto rec = f.Do(2, "/", "peer", c.headers);
    EXPECT_EQ(rec.sent_header().Get("X-Frame-Options"), c.want ? "DENY" : "");
    EXPECT_EQ(rec.sent_header().Get("X-Content-Type-Options"), c.want ? "nosniff" : "");
    EXPECT_EQ(rec.sent_header().Has("Content-Security-Policy"), c.want);
  }
  auto rec = f.Do(2, "/", "peer", {{"User-Agent", "Mozilla/5.0"}});
  EXPECT_EQ(rec.sent_header().Get("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
            "script-src-attr 'none'; style-src 'unsafe-inline'");
}

// The routes of other features, as they register.
void registerTestRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterPeerAPIPrefixHandler("/v0/drive", [](PeerAPIHandler&, httpapi::ResponseWriter& w, const httpapi::Request&) {
      w.Write("drive");
    });
    RegisterPeerAPIHandler("/v0/wol", [](PeerAPIHandler&, httpapi::ResponseWriter& w, const httpapi::Request&) {
      w.Write("wol");
    });
    RegisterPeerAPIHandler("/v0/put/", [](PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request&) {
      w.Write("put from " + h.RemoteAddr().String());
    });
  });
}

TEST(PeerAPIDispatchTest, Routes) {
  registerTestRoutes();
  serverFixture f;
  struct tc {
    int peer;
    std::string path;
    int code;
    std::string body;
  };
  const std::vector<tc> cases = {
      {2, "/v0/driveX", 200, "drive"},
      {2, "/v0/drive/share/file", 200, "drive"},
      {2, "/v0/wol", 200, "wol"},
      {2, "/v0/wol/", 404, "unsupported peerapi path\n"},
      {2, "/v0/put/", 200, "put from 127.0.0.2:40000"},
      {2, "/v0/put/file.txt", 200, "put from 127.0.0.2:40000"},
      {2, "/dns-queryX", 501, "DNS not wired up\n"},
      {2, "/nope", 404, "unsupported peerapi path\n"},
      {2, "/v0/envX", 404, "unsupported peerapi path\n"},
      {2, "/",
       200,
       "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<body>\n"
       "<h1>Hello, Ann &lt;Owner&gt; (127.0.0.2)</h1>\nThis is my Corvane device. Your device is node2.\n"
       "<p>You are the owner of this node.\n"},
      {3, "/",
       200,
       "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<body>\n"
       "<h1>Hello, Bob (127.0.0.3)</h1>\nThis is my Corvane device. Your device is node3.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int64_t dns = metricValue("peerapi_dns");
    auto rec = f.Do(c.peer, c.path);
    EXPECT_EQ(rec.code(), c.code);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(metricValue("peerapi_dns"), dns + (c.path.starts_with("/dns-query") ? 1 : 0));
  }
}

TEST(PeerAPIDebugRoutesTest, NeedTheCapabilities) {
  serverFixture f;
  const std::vector<std::string> routes = {"/v0/env",        "/v0/dnsfwd",     "/v0/metrics",   "/v0/magicsock",
                                           "/v0/sockstats",  "/v0/goroutines", "/v0/interfaces"};
  auto denied = [&](int peer, const std::string& path) {
    auto rec = f.Do(peer, path);
    return rec.code() == 403 && rec.body() == "denied; no debug access\n";
  };
  // Without the node capability, not even the owner.
  for (const auto& p : routes) EXPECT_TRUE(denied(2, p)) << p;
  f.b->SetSelf(true);
  f.b->SetPeerCaps("127.0.0.5", {{CapDebugPeer(), {}}});
  for (const auto& p : routes) {
    EXPECT_TRUE(denied(5, p)) << p;  // UnsignedPeerAPIOnly, even with the peer capability
    EXPECT_TRUE(denied(3, p)) << p;  // another user without "debug-peer"
    EXPECT_FALSE(denied(2, p)) << p;
  }
  f.b->SetPeerCaps("127.0.0.3", {{CapDebugPeer(), {}}});
  EXPECT_EQ(f.Do(3, "/v0/sockstats").body(),
            "<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");
  // The forwarder's page is process-wide; this test sets it both ways.
  health::RegisterDebugHandler("dnsfwd", httpapi::Handler());
  EXPECT_EQ(f.Do(3, "/v0/dnsfwd").body(), "not wired up\n");
  health::RegisterDebugHandler("dnsfwd", [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("fwd"); });
  EXPECT_EQ(f.Do(3, "/v0/dnsfwd").body(), "fwd");
  auto metrics = f.Do(2, "/v0/metrics");
  EXPECT_EQ(metrics.sent_header().Get("Content-Type"), "text/plain");
  auto ifs = f.Do(2, "/v0/interfaces");
  EXPECT_TRUE(ifs.body().starts_with("<h1>Interfaces</h1>\n")) << ifs.body();
  EXPECT_NE(ifs.body().find("<td>lo</td>"), std::string::npos) << ifs.body();
}

TEST(PeerAPIDebugRoutesTest, EnvIsRedactedAndGoroutinesBounded) {
  serverFixture f;
  f.b->SetSelf(true);
  ::setenv("QV_AUTHKEY", "qvkey-auth-secret", 1);
  ::setenv("PEERAPI_TEST_PLAIN", "visible", 1);
  auto env = f.Do(2, "/v0/env");
  ::unsetenv("QV_AUTHKEY");
  EXPECT_EQ(env.code(), 200);
  EXPECT_EQ(env.sent_header().Get("Content-Type"), "application/json");
  // The JSON encoder escapes "<" and ">" as HTML-safe JSON does.
  EXPECT_NE(env.body().find("\"QV_AUTHKEY=\\u003credacted\\u003e\""), std::string::npos) << env.body().substr(0, 300);
  EXPECT_EQ(env.body().find("qvkey-auth-secret"), std::string::npos);
  EXPECT_NE(env.body().find("\"PEERAPI_TEST_PLAIN=visible\""), std::string::npos);
  EXPECT_NE(env.body().find("\"Hostinfo\":{"), std::string::npos);
  EXPECT_NE(env.body().find("\"Uid\":"), std::string::npos);

  // Many tasks make a long dump; it is cut at 2 MiB.
  DoneChan release(0);
  std::vector<Task> blocked;
  for (int i = 0; i < 64; i++) blocked.push_back(Go("peerapi-dump-filler", [release] { release.Recv(); }));
  auto dump = f.Do(2, "/v0/goroutines");
  release.Close();
  for (auto& t : blocked) t.Join();
  EXPECT_EQ(dump.code(), 200);
  EXPECT_FALSE(dump.body().empty());
  EXPECT_LE(dump.body().size(), size_t(2) << 20);
}

TEST(PeerAPIHandlerTest, PredicatesAndIngress) {
  serverFixture f;
  Handler owner(f.ps, testing::ConnFrom(*f.b, 2), f.b);
  Handler other(f.ps, testing::ConnFrom(*f.b, 3), f.b);
  Handler tagged(f.ps, testing::ConnFrom(*f.b, 6), f.b);
  EXPECT_TRUE(owner.IsSelfUntagged());
  EXPECT_FALSE(other.IsSelfUntagged());
  EXPECT_FALSE(tagged.IsSelfUntagged());
  EXPECT_FALSE(other.canIngress());
  f.b->SetPeerCaps("127.0.0.3", {{CapIngress(), {}}});
  EXPECT_TRUE(other.canIngress());
  EXPECT_TRUE(other.peerHasCap(CapIngress()));
  EXPECT_EQ(std::string_view(CapDebug()), corvcfg::CapabilityName("debug"));
}

}  // namespace
}  // namespace halvern::peerapi
