// Serve TCP handlers on a logged-in backend: forwards with PROXY headers
// to a capturing backend, TLS termination and HTTPS against openssl
// s_client, and the ingress dispatch.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "gtest/gtest.h"
#include "ipn/funnel_conn.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/peerapi_backend.h"
#include "ipn/ipnlocal/serve_glue.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "ipn/peerapi/peerapi.h"
#include "ipn/peerapi/server.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "net/proxyproto/proxyproto.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "util/usermetric/usermetric.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::ServeAccess;
using testing::ServeNode;

// ASSERT in this void helper returns from the helper alone, so a rejected configuration marks the
// test failed but the calling test body keeps running.
void ConfigureServe(LocalBackend& b, const std::string& js) {
  ipn::ServeConfig sc;
  ASSERT_FALSE(wire::Unmarshal(js, &sc)) << js;
  ASSERT_FALSE(b.SetServeConfig(sc, "")) << js;
}

// A loopback backend that keeps the first connection's bytes.
class CaptureBackend {
 public:
  CaptureBackend() {
    // Port 0 lets the kernel pick a free port, so callers must read the real one back through
    // target() or port().
    ln_ = *netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    // One Accept and no loop: a second connection is never served, so a test that needs another
    // capture builds another CaptureBackend. The greeting goes out before anything is read, which
    // lets a test prove the backend-to-client direction before it sends its own bytes.
    task_ = Go("capture", [this] {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      (void)(*c)->Write(std::string_view("hello from backend"));
      uint8_t buf[1024];
      for (auto n = (*c)->Read(buf); n.ok(); n = (*c)->Read(buf)) {
        // Got() polls this string from the test's thread while the task is still appending.
        std::lock_guard l(mu_);
        got_.append(reinterpret_cast<char*>(buf), *n);
      }
      (*c)->Close();
    });
  }
  // Closing the listener first releases an Accept that never got a connection; otherwise Join
  // would wait forever. The join also has to finish before mu_ and got_ are destroyed, because the
  // task uses both. If a connection is still open, the join lasts until its read fails, so the
  // client side should be closed by then.
  ~CaptureBackend() {
    ln_->Close();
    task_.Join();
  }
  std::string target() const { return ln_->LocalAddr().String(); }
  uint16_t port() const { return ln_->LocalAddr().ip.port(); }
  // Waits (bounded) until what arrived ends with `tail`.
  std::string Got(std::string_view tail) {
    // 1500 rounds of 10 ms give about 15 seconds. On timeout the partial bytes are returned
    // instead of an error, so the caller's own assertion fails and can print them.
    for (int i = 0; i < 1500; ++i) {
      {
        // The lock lives in an inner block so that it is released before the sleep; the capture
        // task could not append otherwise.
        std::lock_guard l(mu_);
        if (got_.ends_with(tail)) return got_;
      }
      ::usleep(10000);
    }
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::shared_ptr<netio::Listener> ln_;
  Task task_;
  // Guards got_, which the capture task writes and Got() reads.
  std::mutex mu_;
  std::string got_;
};

TEST(ServeTCPForward, ProxyHeadersPerVersion) {
  ServeNode n;
  struct Case {
    int version;
    std::string src;
    std::string wantHeader;  // empty: no header
  };
  // The version 1 strings stop after the source port because the destination port is the backend's
  // random one, added further down. The IPv4-mapped source must come out as plain TCP4. An IPv6
  // source is paired with ::1, since this node has just an IPv4 mesh address to offer as
  // destination. Version 3 is unknown and must still forward, without a header.
  const Case cases[] = {
      {1, "[::ffff:100.64.0.2]:4000", "PROXY TCP4 100.64.0.2 100.64.0.1 4000 "},
      {1, "[fd7a:115c:a1e0::2]:4000", "PROXY TCP6 fd7a:115c:a1e0::2 ::1 4000 "},
      {2, "100.64.0.2:4000", std::string(proxyproto::kSignatureV2, proxyproto::kSignatureV2Len)},
      {3, "100.64.0.2:4000", ""},
  };
  for (const Case& c : cases) {
    // A fresh backend per case, because it captures a single connection.
    CaptureBackend backend;
    ConfigureServe(*n.b, Sprintf(R"({"TCP":{"5000":{"TCPForward":"%s","ProxyProtocol":%d}}})", backend.target(),
                                 c.version));
    TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 5000, *netip::ParseAddrPort(c.src), nullptr);
    ASSERT_TRUE(h);
    Error err;
    {
      // The test holds the client end of the pipe and the handler gets the server end, so no real
      // inbound connection is needed.
      auto [client, server] = netio::Pipe(1 << 16);
      Task t = Go("fwd", [&, server = server] { err = h(server); });
      std::string greeting;
      uint8_t buf[256];
      // "hello from backend" is 18 bytes, and one read may return fewer, so reads are joined until
      // the count is reached.
      while (greeting.size() < 18) {
        auto r = client->Read(buf);
        ASSERT_TRUE(r.ok());
        greeting.append(reinterpret_cast<char*>(buf), *r);
      }
      EXPECT_EQ(greeting, "hello from backend");
      ASSERT_TRUE(client->Write(std::string_view("payload")).ok());
      // The payload is written last, so once it is at the end of the capture, a header sent ahead
      // of it has arrived too.
      const std::string got = backend.Got("payload");
      // For version 3 the wanted header is empty and this check passes on any input; the exact
      // comparison below covers that case.
      EXPECT_TRUE(got.starts_with(c.wantHeader)) << c.version << " " << got;
      EXPECT_TRUE(got.ends_with("payload")) << got;
      if (c.version == 1) {
        EXPECT_TRUE(got.starts_with(c.wantHeader + std::to_string(backend.port()) + "\r\n")) << got;
      }
      if (c.version == 3) {
        EXPECT_EQ(got, "payload");
      }
      client->Close();
    }
  }
  // The count spans all four cases: version 3 logs the failure once, and versions 1 and 2 must not
  // log it at all.
  EXPECT_EQ(n.ts.log->Count("localbackend: failed to format proxy protocol header for port 5000"), 1);
}

TEST(ServeTCPForward, UnixTargetWithProxyAndDialFailures) {
  ServeNode n;
  // Neither target can be dialled: the socket path does not exist, and nothing is expected to
  // listen on loopback port 1.
  ConfigureServe(*n.b, R"({"TCP":{"5001":{"TCPForward":"unix:/nonexistent/x.sock"},"5002":{"TCPForward":"127.0.0.1:1"}}})");
  for (uint16_t port : {5001, 5002}) {
    TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, port, *netip::ParseAddrPort("100.64.0.2:4000"), nullptr);
    ASSERT_TRUE(h);
    auto [client, server] = netio::Pipe(1 << 16);
    // The handler runs on the test's own thread here. That works because a failed dial ends it
    // before it has to relay anything.
    EXPECT_TRUE(h(server)) << port;  // the dial error is returned, not success
    uint8_t buf[1];
    EXPECT_FALSE(client->Read(buf).ok());  // and the client is closed
  }
  EXPECT_TRUE(n.ts.log->WaitFor("localbackend: failed to TCP proxy port 5002 (from 100.64.0.2:4000) to 127.0.0.1:1"));

  // PROXY needs a TCP backend: a Unix socket one relays nothing.
  auto ln = netio::ListenUnix(::testing::TempDir() + "serve-tcp-" + std::to_string(::getpid()) + ".sock");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  auto [a, b] = netio::Pipe(1 << 16);
  // Accept runs in its own task so that the dial below has a peer to connect to.
  Task accept = Go("unix-accept", [&] { (void)(*ln)->Accept(); });
  auto backend = netio::DialUnix(Background(), (*ln)->LocalAddr().name);
  ASSERT_TRUE(backend.ok());
  // The relay function is called directly, past the dialling step. It is given a connected Unix
  // socket, while the name "unix:/x.sock" is just text for the error message and differs from the
  // path really dialled.
  Error err = serveGlue::forwardTCPWithProxyProtocol(*n.b, b, *backend, 1, 5003, "unix:/x.sock",
                                                     *netip::ParseAddrPort("100.64.0.2:1"));
  EXPECT_EQ(err.Message(), "PROXY protocol is not supported with non-TCP backend unix:/x.sock");
  (*ln)->Close();
  // Joined after the listener is closed, so an Accept that is still waiting cannot block the test.
  accept.Join();
  (void)::unlink((*ln)->LocalAddr().name.c_str());
}

// Certificates from a test getter in the backend's certificate slot: any
// name gets a leaf for that name.
class ServeTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the directory to a raw static pointer, which TearDownTestSuite deletes.
    dir_ = std::move(*tlstest::CertDir::Create()).release();
    // The root must be made first, because the two leaves below are signed with it.
    ASSERT_FALSE(dir_->Make("root", {.subject = "/CN=Serve Test Root", .ca = true}));
    ASSERT_FALSE(dir_->Make("node", {.subject = "/CN=node.devnet.corvnet.invalid", .dns_names = {"node.devnet.corvnet.invalid"}}, "root"));
    ASSERT_FALSE(dir_->Make("fwd", {.subject = "/CN=fwd.devnet.corvnet.invalid", .dns_names = {"fwd.devnet.corvnet.invalid"}}, "root"));
    // The hook is global to the process while suite set-up can run again, for instance when tests
    // are repeated. It is therefore installed once, and it reads dir_ at call time, so it uses
    // whichever directory the latest set-up created.
    static std::once_flag once;
    std::call_once(once, [] {
      HookGetCertPEM.Set([](const Context&, LocalBackend&, const std::string& domain, Duration) -> Result<TLSCertKeyPair> {
        // Just two leaves exist: the fwd name selects its own, and any other domain gets the node
        // leaf. A test can thus tell from the subject which of the two was asked for.
        const std::string name = domain == "fwd.devnet.corvnet.invalid" ? "fwd" : "node";
        // Lets a test show that a handshake was refused before a certificate was fetched.
        fetches.fetch_add(1);
        return TLSCertKeyPair(dir_->PEM(name), tlstest::ReadFile(dir_->Key(name)), false);
      });
    });
  }
  static void TearDownTestSuite() {
    delete dir_;
    // The hook stays installed after this, so the getter must not run again until a new set-up has
    // filled dir_.
    dir_ = nullptr;
  }

  static inline tlstest::CertDir* dir_ = nullptr;
  static inline std::atomic<int> fetches{0};
};

// openssl s_client against a TCP handler on a loopback listener.
std::string SClient(const TCPHandler& h, std::vector<std::string> args, Error* handlerErr) {
  // openssl is a separate process and needs a real socket, so an in-memory pipe would not do here.
  auto ln = *netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
  Task t = Go("tls-accept", [&] {
    auto c = ln->Accept();
    // When Accept fails, *handlerErr keeps its earlier value, so a caller that reuses one Error
    // across runs may see the previous result.
    if (c.ok()) *handlerErr = h(*c);
  });
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", ln->LocalAddr().String()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  (void)nstest::Run(argv, &out, {.timeout_seconds = 30});
  // If openssl never connected, closing the listener is what ends the Accept. The join then makes
  // *handlerErr and the handler's work complete before the caller looks at them.
  ln->Close();
  t.Join();
  return out;
}

TEST_F(ServeTLSTest, HTTPSPicksCertificatesBySNI) {
  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "devnet.corvnet.invalid");
  ConfigureServe(*n.b, R"({"TCP":{"443":{"HTTPS":true,"HTTP":true}},)"
                       R"("Web":{"node.devnet.corvnet.invalid:443":{"Handlers":{"/":{"Text":"hi"}}}}})");
  // Builds a new handler for each connection, as a real inbound flow would.
  auto handler = [&] { return serveGlue::tcpHandlerForServe(*n.b, 443, *netip::ParseAddrPort("100.64.0.2:1"), nullptr); };
  Error err;
  std::string out = SClient(handler(), {"-servername", "node.devnet.corvnet.invalid", "-alpn", "h2"}, &err);
  EXPECT_NE(out.find("CN = node.devnet.corvnet.invalid"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;

  // The refused handshake below is compared with this count: "other" has no web entry on port 443,
  // so it must fail before the certificate getter is called.
  const int before = fetches.load();
  out = SClient(handler(), {"-servername", "other.devnet.corvnet.invalid"}, &err);
  EXPECT_EQ(err.Message(), "no webserver configured for name/port");
  EXPECT_EQ(fetches.load(), before);
  // Without SNI there is no name to look up a site by, so the handler reports that instead of
  // falling back to a default certificate.
  out = SClient(handler(), {"-noservername"}, &err);
  EXPECT_EQ(err.Message(), "no SNI ServerName");
}

TEST_F(ServeTLSTest, TerminateTLSPresentsItsNameForAnySNI) {
  ServeNode n;
  CaptureBackend backend;
  ConfigureServe(*n.b, Sprintf(R"({"TCP":{"6000":{"TCPForward":"%s","TerminateTLS":"fwd.devnet.corvnet.invalid"}}})",
                               backend.target()));
  TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 6000, *netip::ParseAddrPort("100.64.0.2:1"), nullptr);
  ASSERT_TRUE(h);
  Error err;
  // The client asks for a name that is not configured, yet the fwd leaf comes back. The
  // certificate follows the TerminateTLS value, not the SNI, unlike the HTTPS handler above.
  const std::string out = SClient(h, {"-servername", "anything.example"}, &err);
  EXPECT_NE(out.find("CN = fwd.devnet.corvnet.invalid"), std::string::npos) << out;
}

TEST(ServeIngress, RequestChecks) {
  struct Case {
    std::string method, src, target;
    int code;
    std::string msg;
  };
  // Code 0 means accepted. Rows that test the source use the well-formed target "n:443", and rows
  // that test the target use a public source, so a single field is wrong in each. Mesh, loopback
  // and unspecified addresses are refused because a funnel client has to come from the public
  // internet.
  const Case cases[] = {
      {"POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443", 0, ""},
      {"GET", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443", 405, "only POST allowed"},
      {"POST", "", "n:443", 400, "Corvane-Ingress-Src header not set"},
      {"POST", "203.0.113.9", "n:443", 400, "Corvane-Ingress-Src header invalid; want ip:port"},
      {"POST", "100.64.0.5:1", "n:443", 400, "Corvane-Ingress-Src header invalid; want a public ip:port"},
      {"POST", "[fd7a:115c:a1e0::5]:1", "n:443", 400, "Corvane-Ingress-Src header invalid; want a public ip:port"},
      {"POST", "127.0.0.1:1", "n:443", 400, "Corvane-Ingress-Src header invalid; want a public ip:port"},
      {"POST", "0.0.0.0:1", "n:443", 400, "Corvane-Ingress-Src header invalid; want a public ip:port"},
      {"POST", "203.0.113.9:1", "", 400, "Corvane-Ingress-Target header not set"},
      {"POST", "203.0.113.9:1", "n", 400, "Corvane-Ingress-Target header invalid; want host:port"},
  };
  for (const Case& c : cases) {
    netip::AddrPort src;
    EXPECT_EQ(validateIngressRequest(c.method, c.src, c.target, &src), std::make_pair(c.code, c.msg)) << c.src;
    // The parsed source is checked just for the accepted row; nothing is assumed about it after a
    // rejection.
    if (c.code == 0) {
      EXPECT_EQ(src.String(), c.src);
    }
  }
}

TEST(ServeIngress, DispatchChecksTheTarget) {
  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "devnet.corvnet.invalid");
  // "bad:x" is listed in AllowFunnel on purpose: it passes the permission check and so reaches the
  // port parsing, which rejects it. The :80 target is well formed but not listed, and takes the
  // other rejection path.
  ConfigureServe(*n.b, R"({"TCP":{"443":{"HTTP":true}},"Web":{"node.devnet.corvnet.invalid:443":{"Handlers":{"/":{"Text":"public"}}}},)"
                       R"("AllowFunnel":{"node.devnet.corvnet.invalid:443":true,"bad:x":true}})");
  struct Case {
    std::string target;
    bool served;
    std::string log;
  };
  const Case cases[] = {
      {"node.devnet.corvnet.invalid:443", true, ""},
      {"node.devnet.corvnet.invalid:80", false, "handleIngress: got ingress conn for unconfigured \"node.devnet.corvnet.invalid:80\"; rejecting"},
      {"bad:x", false, "handleIngress: got ingress conn for bad target \"bad:x\"; rejecting"},
  };
  for (const Case& c : cases) {
    auto [client, server] = netio::Pipe(1 << 16);
    // The two flags record which callback ran. A target is either taken over or refused, so they
    // must end up opposite to each other.
    bool refused = false, taken = false;
    Task t = Go("ingress", [&, server = server] {
      serveGlue::HandleIngressTCPConn(
          *n.b, {}, c.target, *netip::ParseAddrPort("203.0.113.9:5555"),
          [&, server]() -> std::pair<std::shared_ptr<ipn::FunnelConn>, bool> {
            taken = true;
            return {std::make_shared<ipn::FunnelConn>(server, c.target, *netip::ParseAddrPort("203.0.113.9:5555")), true};
          },
          [&] { refused = true; });
    });
    if (c.served) {
      // Written for the served row alone; in the other rows nobody would read the request.
      ASSERT_TRUE(client->Write(std::string_view("GET / HTTP/1.1\r\nHost: node.devnet.corvnet.invalid\r\nConnection: close\r\n\r\n")).ok());
      std::string reply;
      uint8_t buf[512];
      // The read ends when the server closes, which the "Connection: close" header in the request
      // brings about.
      for (auto r = client->Read(buf); r.ok(); r = client->Read(buf)) reply.append(reinterpret_cast<char*>(buf), *r);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
      EXPECT_TRUE(reply.ends_with("public")) << reply;
    }
    // The callbacks set the flags on the task's thread, so they may be read only after the join.
    t.Join();
    client->Close();
    EXPECT_EQ(taken, c.served) << c.target;
    EXPECT_EQ(refused, !c.served) << c.target;
    if (!c.log.empty()) {
      EXPECT_EQ(n.ts.log->Count(c.log), 1) << c.log;
    }
  }
}

// Sends `payload` through a forward handler to a CaptureBackend after its
// greeting; returns the handler's result.
Error ForwardOnce(const TCPHandler& h, CaptureBackend& backend, std::string_view payload) {
  Error err;
  auto [client, server] = netio::Pipe(1 << 16);
  Task t = Go("fwd-once", [&, server = server] { err = h(server); });
  std::string greeting;
  uint8_t buf[256];
  // Reads until the 18 bytes of the greeting are in. A failed read breaks out instead of using
  // ASSERT, which cannot be used in a function that returns a value; the comparison below then
  // reports the failure.
  while (greeting.size() < 18) {
    auto r = client->Read(buf);
    if (!r.ok()) break;
    greeting.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(greeting, "hello from backend");
  EXPECT_TRUE(client->Write(payload).ok());
  // Waits for the payload to reach the backend before the client is closed, so the close cannot
  // cut the relay short.
  EXPECT_TRUE(backend.Got(payload).ends_with(payload));
  client->Close();
  // The task writes err, so it must be joined before err is returned.
  t.Join();
  return err;
}

std::string DumpLog(ServeNode& n) {
  std::string out;
  for (const auto& e : n.ts.log->Events()) out += e + "\n";
  return out;
}

// The user metrics in the text exposition format.
std::string UserMetrics(ServeNode& n) {
  httpapi::ResponseRecorder w;
  // The handler is called in process with a default request, so no HTTP server is involved.
  n.ts.sys->UserMetricsRegistry()->Handler(w, httpapi::Request());
  return w.body();
}

TEST(ServeTCPForward, ServiceBytesAreCountedPerServiceLabel) {
  ServeNode n(nullptr, ServeNode::Map::kSelf, R"({"svc:web":["100.65.0.1"]})");
  CaptureBackend svcBackend, ownBackend;
  ConfigureServe(*n.b, Sprintf(R"({"TCP":{"7001":{"TCPForward":"%s"}},)"
                               R"("Services":{"svc:web":{"TCP":{"7000":{"TCPForward":"%s"}}}}})",
                               ownBackend.target(), svcBackend.target()));
  const auto src = *netip::ParseAddrPort("100.64.0.2:4000");
  TCPHandler h = serveGlue::tcpHandlerForVIPService(*n.b, *netip::ParseAddrPort("100.65.0.1:7000"), src);
  ASSERT_TRUE(h);
  EXPECT_FALSE(ForwardOnce(h, svcBackend, "payload"));
  // The node's own address is not counted.
  TCPHandler own = serveGlue::tcpHandlerForServe(*n.b, 7001, src, nullptr);
  ASSERT_TRUE(own);
  EXPECT_FALSE(ForwardOnce(own, ownBackend, "more bytes"));
  const std::string m = UserMetrics(n);
  // Inbound is client to backend: "payload" is 7 bytes. Outbound is the 18-byte greeting. Had the
  // node's own forward been added in, the values would be 7 + 10 = 17 and 18 + 18 = 36.
  EXPECT_NE(m.find("corvaned_serve_inbound_bytes_total{service=\"svc:web\"} 7\n"), std::string::npos) << m;
  EXPECT_NE(m.find("corvaned_serve_outbound_bytes_total{service=\"svc:web\"} 18\n"), std::string::npos) << m;
  // Traffic on the node's own address must not show up under an empty label either.
  EXPECT_EQ(m.find("service=\"\""), std::string::npos) << m;
}

TEST(ServeHTTPPort, HeadsAbove64KiBGet431) {
  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "devnet.corvnet.invalid");
  ConfigureServe(*n.b, R"({"TCP":{"80":{"HTTP":true}},"Web":{"node.devnet.corvnet.invalid:80":{"Handlers":{"/":{"Text":"ok"}}}}})");
  // The sizes sit on both sides of 65536: 60 KiB is 61440, which leaves room for the other header
  // lines, and 65 KiB is 66560, which is over the limit with this one value alone.
  for (const auto& [size, want] : {std::pair<size_t, std::string>{60 * 1024, "HTTP/1.1 200 OK\r\n"},
                                   {65 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"}}) {
    TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 80, *netip::ParseAddrPort("100.64.0.2:1"), nullptr);
    ASSERT_TRUE(h);
    auto [client, server] = netio::Pipe(1 << 16);
    Task t = Go("http-431", [h, server = server] { (void)h(server); });
    const std::string req = "GET / HTTP/1.1\r\nHost: node.devnet.corvnet.invalid\r\nConnection: close\r\nX-Big: " +
                            std::string(size, 'h') + "\r\n\r\n";
    // The larger request is longer than the size given to Pipe, so it is written from its own task
    // while this thread reads the reply. Writing it inline could block with nobody reading.
    Task writer = Go("http-431-write", [client = client, req] { (void)client->Write(std::string_view(req)); });
    std::string reply;
    uint8_t buf[4096];
    for (auto r = client->Read(buf); r.ok(); r = client->Read(buf)) reply.append(reinterpret_cast<char*>(buf), *r);
    // The client is closed before the joins so that a write the server stopped reading does not
    // keep the writer task waiting.
    client->Close();
    writer.Join();
    t.Join();
    EXPECT_TRUE(reply.starts_with(want)) << size << ": " << reply.substr(0, 200);
  }
}

// A node serving "node.devnet.corvnet.invalid:443" (plain HTTP, public ingress on)
// with peers 100.64.0.2 (granted ingress) and 100.64.0.4 (not).
class ServeIngressRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeAccess::setNetworkSuffix(*n_.b, "devnet.corvnet.invalid");
    testing::SetServePeers(*n_.b, {{2, "100.64.0.2", 12, "u12@example.com", ""},
                                   {4, "100.64.0.4", 14, "u14@example.com", ""}});
    // The second peer does hold a capability, only an unrelated one. Its refusal therefore shows
    // that the ingress capability itself is looked for, not just the presence of some grant.
    testing::GrantServeCaps(*n_.b, "100.64.0.1/32",
                            {{"100.64.0.2", {{std::string(peerapi::CapIngress()), "{}"}}},
                             {"100.64.0.4", {{"example.com/cap/other", "{}"}}}});
    ConfigureServe(*n_.b, R"({"TCP":{"443":{"HTTP":true}},"Web":{"node.devnet.corvnet.invalid:443":{"Handlers":{"/":{"Text":"public"}}}},)"
                          R"("AllowFunnel":{"node.devnet.corvnet.invalid:443":true}})");
    // The peer API is stacked on the configured node: backend, then server, then a listener on the
    // node's own address. Tests feed connections straight into that listener.
    pb_ = newPeerAPIBackend(n_.b);
    ps_ = peerapi::Server::New(pb_, n_.ts.log->Logf());
    ln_ = std::make_shared<peerapi::Listener>(ps_, netip::MustParseAddr("100.64.0.1"), nullptr, 1);
  }
  void TearDown() override { ln_->Close(); }

  // One connection from peer `ip` to the peer API carrying `bytes`; what
  // came back until the server closed.
  std::string Exchange(const std::string& ip, const std::string& bytes) {
    auto [client, server] = netio::Pipe(1 << 16);
    // The peer's port is fixed at 40000, which the log checks rely on. This call comes before any
    // bytes are written on the same thread, so it must not wait for the request.
    ln_->ServeConn(*netip::ParseAddrPort(ip + ":40000"), server);
    (void)client->Write(std::string_view(bytes));
    std::string out;
    uint8_t buf[4096];
    // There is no time limit here: the loop ends when the server closes, so requests passed in
    // should ask for "Connection: close" or lead to a close in some other way.
    for (auto r = client->Read(buf); r.ok(); r = client->Read(buf)) out.append(reinterpret_cast<char*>(buf), *r);
    client->Close();
    return out;
  }

  // An empty src or target leaves the header out altogether, which is how the "not set" cases are
  // made. The result ends with the blank line, so bytes appended to it are already the public
  // client's stream.
  static std::string Ingress(const std::string& method, const std::string& src, const std::string& target) {
    std::string req = method + " /v0/ingress HTTP/1.1\r\nHost: peer\r\nContent-Length: 0\r\n";
    if (!src.empty()) req += "Corvane-Ingress-Src: " + src + "\r\n";
    if (!target.empty()) req += "Corvane-Ingress-Target: " + target + "\r\n";
    return req + "\r\n";
  }

  ServeNode n_;
  std::shared_ptr<peerapi::Backend> pb_;
  std::shared_ptr<peerapi::Server> ps_;
  std::shared_ptr<peerapi::Listener> ln_;
};

TEST_F(ServeIngressRouteTest, CapabilityFirstThenSwitchesProtocols) {
  const std::string publicGet = "GET /x HTTP/1.1\r\nHost: node.devnet.corvnet.invalid\r\nConnection: close\r\n\r\n";
  // The public request travels in the same write as the ingress request. Bytes the peer API has
  // read past the first head must therefore be passed on to the serve handler, or the public
  // request would be lost.
  std::string out = Exchange("100.64.0.2", Ingress("POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443") + publicGet);
  // Two response heads follow each other on one stream: the 101 answers the peer, and the 200
  // answers the public client inside the switched connection.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("public")) << out;

  struct Case {
    std::string peer, request;
    std::string want;  // the status line's start and the body
  };
  // The first row is wrong in every way: no capability, wrong method, no headers. It must get 403
  // and not 405, which fixes the order of the checks. The last row passes validation and is
  // refused at dispatch, since port 80 has no funnel entry.
  const Case cases[] = {
      {"100.64.0.4", Ingress("GET", "", ""), "HTTP/1.1 403 Forbidden\r\n|denied; no ingress cap\n"},
      {"100.64.0.4", Ingress("POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443"),
       "HTTP/1.1 403 Forbidden\r\n|denied; no ingress cap\n"},
      {"100.64.0.2", Ingress("GET", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443"),
       "HTTP/1.1 405 Method Not Allowed\r\n|only POST allowed\n"},
      {"100.64.0.2", Ingress("POST", "203.0.113.9", "node.devnet.corvnet.invalid:443"),
       "HTTP/1.1 400 Bad Request\r\n|Corvane-Ingress-Src header invalid; want ip:port\n"},
      {"100.64.0.2", Ingress("POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:80"), "HTTP/1.1 403 Forbidden\r\n|denied\n"},
  };
  for (const Case& c : cases) {
    const size_t bar = c.want.find('|');
    // Drops the final two bytes, the CRLF of the blank line, to reopen the head, then adds the
    // close header and a new blank line. Without it the connection could be kept alive and
    // Exchange would keep reading.
    out = Exchange(c.peer, c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    EXPECT_TRUE(out.starts_with(c.want.substr(0, bar))) << c.peer << " " << c.request << out;
    // Putting the blank line in front of the expected text shows that it is the whole body, not
    // just its end.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.want.substr(bar + 1))) << c.peer << " " << c.request << out;
  }
  EXPECT_TRUE(n_.ts.log->WaitFor("ingress: denied; no ingress cap from 100.64.0.4:40000"));
  EXPECT_TRUE(n_.ts.log->WaitFor("handleIngress: got ingress conn for unconfigured \"node.devnet.corvnet.invalid:80\"; rejecting"));
}

// The embeddable server's funnel listeners take public connections before
// the serve configuration's handlers.
TEST_F(ServeIngressRouteTest, FunnelListenerHookTakesTheConnection) {
  const auto src = *netip::ParseAddrPort("203.0.113.9:5555");
  std::vector<std::pair<std::string, uint16_t>> asked;
  std::shared_ptr<ipn::FunnelConn> handed;
  // The hook refers to locals of this test, while the node belongs to the fixture and outlives
  // them; the hook set near the end replaces it.
  n_.b->SetTCPHandlerForFunnelFlow([&](const netip::AddrPort& s, uint16_t port) -> netstack::TCPConnHandler {
    asked.emplace_back(s.String(), port);
    // A null handler means the listener does not want this port, and the serve configuration gets
    // its turn.
    if (port != 443) return nullptr;
    return [&](std::shared_ptr<netio::Conn> c) {
      // Set before the write and the close, so it is in place once Exchange has seen the end of
      // the stream. The cast succeeds only if the hook's handler receives the FunnelConn itself,
      // which carries Target and Src.
      handed = std::dynamic_pointer_cast<ipn::FunnelConn>(c);
      (void)c->Write(std::string_view("taken"));
      (void)c->Close();
    };
  });
  // The listener gets the public client's stream, with the target it asked
  // for and its address.
  const std::string out = Exchange("100.64.0.2", Ingress("POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443"));
  // The full stream is compared: no HTTP response may follow the 101, because the serve handlers
  // never saw this connection.
  EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\r\n\r\ntaken");
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->Target, "node.devnet.corvnet.invalid:443");
  EXPECT_EQ(handed->Src, src);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, uint16_t>>{{"203.0.113.9:5555", 443}}));

  // A take-over that fails stops there.
  handed = nullptr;
  bool refused = false;
  serveGlue::HandleIngressTCPConn(
      *n_.b, {}, "node.devnet.corvnet.invalid:443", src,
      []() -> std::pair<std::shared_ptr<ipn::FunnelConn>, bool> { return {nullptr, false}; }, [&] { refused = true; });
  // When getConn reports failure, neither the refusal callback nor the listener's handler may run,
  // since there is no usable connection left to answer on.
  EXPECT_FALSE(refused);
  EXPECT_EQ(handed, nullptr);
  EXPECT_TRUE(n_.ts.log->WaitFor("handleIngress: getConn didn't complete from 203.0.113.9:5555 to port 443"));

  // No listener on the port: the serve configuration answers.
  n_.b->SetTCPHandlerForFunnelFlow([&](const netip::AddrPort&, uint16_t) { return netstack::TCPConnHandler(); });
  const std::string served = Exchange("100.64.0.2", Ingress("POST", "203.0.113.9:5555", "node.devnet.corvnet.invalid:443") +
                                                         "GET / HTTP/1.1\r\nHost: node.devnet.corvnet.invalid\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(served.ends_with("public")) << served << DumpLog(n_);
}

bool HaveServeTool(const std::string& name) {
  // The name goes into the shell command unquoted, so pass plain tool names.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool WaitListening(uint16_t port) {
  // Up to 500 tries 20 ms apart, at least 10 seconds before giving up. A successful try is a real
  // connection, so the server sees one extra client that sends nothing.
  for (int i = 0; i < 500; ++i) {
    if (netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port)).ok()) return true;
    ::usleep(20000);
  }
  return false;
}

// Waits (bounded) until the file holds `want`; its contents.
std::string WaitFileHolds(const std::string& path, const std::string& want) {
  std::string got;
  for (int i = 0; i < 1500; ++i) {
    // The file is reopened in each round to pick up what was appended since. A file that does not
    // exist yet reads as empty, and an empty `want` matches at once, which makes the call a plain
    // read.
    std::ifstream f(path);
    got.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (got.find(want) != std::string::npos) break;
    ::usleep(10000);
  }
  return got;
}

// A scratch directory under the test temp directory, removed at the end.
struct ServeScratchDir {
  ServeScratchDir() {
    // The process id keeps parallel test runs apart, and the counter separates directories within
    // one run.
    path = ::testing::TempDir() + "serve-peers-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Leftovers from an earlier process with the same id are removed first. The path is unquoted
    // in the shell command, so the temp directory's name must not contain spaces.
    HV_CHECK(std::system(("rm -rf " + path + " && mkdir -p " + path).c_str()) == 0, "scratch dir");
  }
  ~ServeScratchDir() { (void)std::system(("rm -rf " + path).c_str()); }
  std::string path;
  static inline int counter = 0;
};

// PROXY headers against haproxy frontends with accept-proxy: its log shows
// the client address and port we wrote, and the destination.
TEST(ServeTCPForward, HAProxyAcceptsProxyHeaders) {
  if (!HaveServeTool("haproxy")) GTEST_SKIP() << "haproxy is not installed";
  ServeNode n;  // IPv4 mesh address only
  struct Case {
    int version;
    std::string src;
    std::string client, front;  // as haproxy logs them; front without port
  };
  // haproxy joins address and port with a colon and no brackets, so "2001:db8::9:4002" is address
  // 2001:db8::9 with port 4002. Both header versions are tried with an IPv4 and an IPv6 source.
  const Case cases[] = {
      {1, "[::ffff:203.0.113.9]:4000", "203.0.113.9:4000", "100.64.0.1"},
      {2, "203.0.113.9:4001", "203.0.113.9:4001", "100.64.0.1"},
      {1, "[2001:db8::9]:4002", "2001:db8::9:4002", "::1"},
      {2, "[2001:db8::9]:4003", "2001:db8::9:4003", "::1"},
  };
  for (const Case& c : cases) {
    ServeScratchDir dir;
    CaptureBackend backend;
    const uint16_t front = nstest::FreeLoopbackPort();
    // The doubled percent signs survive Sprintf as haproxy's own log variables. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement, before haproxy
    // reads it.
    std::ofstream(dir.path + "/haproxy.cfg") << Sprintf(
        "global\n  log stdout format raw local0\n"
        "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
        "frontend fe\n  bind 127.0.0.1:%d accept-proxy\n  log-format \"client=%%ci:%%cp front=%%fi:%%fp\"\n"
        "  default_backend be\n"
        "backend be\n  server s1 %s\n",
        front, backend.target());
    const std::string log = dir.path + "/haproxy.log";
    // exec replaces the shell, so the process held here is haproxy itself and not a parent shell.
    auto proc = nstest::Process::Start(
        {"sh", "-c", "exec haproxy -db -f '" + dir.path + "/haproxy.cfg' >'" + log + "' 2>&1"});
    ASSERT_TRUE(proc.ok());
    // The probe sends no PROXY header, so accept-proxy does not pass it on and the backend's
    // single accept is left for the real connection.
    ASSERT_TRUE(WaitListening(front)) << WaitFileHolds(log, "");
    ConfigureServe(*n.b, Sprintf(R"({"TCP":{"5000":{"TCPForward":"127.0.0.1:%d","ProxyProtocol":%d}}})", front,
                                 c.version));
    TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 5000, *netip::ParseAddrPort(c.src), nullptr);
    ASSERT_TRUE(h);
    (void)ForwardOnce(h, backend, "payload");
    // The destination port in the header is that of the dialled target, here haproxy's own front
    // port, not the served port 5000.
    const std::string want = Sprintf("client=%s front=%s:%d", c.client, c.front, front);
    // haproxy writes the line when the session ends, after ForwardOnce has closed the client, so
    // the log has to be polled.
    EXPECT_NE(WaitFileHolds(log, want).find(want), std::string::npos) << c.src << ": " << WaitFileHolds(log, "");
  }
}

// A gRPC-like request over HTTPS and HTTP/2: an "http://" target gets it
// over h2c (nghttpd --no-tls), a host:port target over HTTP/1.1.
TEST_F(ServeTLSTest, GRPCReachesHTTPTargetsOverH2C) {
  if (!HaveServeTool("nghttpd") || !HaveServeTool("curl") || !HaveServeTool("python3")) {
    GTEST_SKIP() << "nghttpd, curl or python3 is not installed";
  }
  ServeScratchDir dir;
  // nghttpd serves this directory, so a request for /x answers with this text.
  std::ofstream(dir.path + "/x") << "from nghttpd";
  const uint16_t h2Port = nstest::FreeLoopbackPort();
  const std::string nghttpdLog = dir.path + "/nghttpd.log";
  auto nghttpd = nstest::Process::Start({"sh", "-c",
                                         Sprintf("exec nghttpd --no-tls -v -d '%s' %d >'%s' 2>&1", dir.path, h2Port,
                                                 nghttpdLog)});
  ASSERT_TRUE(nghttpd.ok());
  const uint16_t h1Port = nstest::FreeLoopbackPort();
  // The HTTP/1.1 target echoes the protocol version and content type it received, so the reply
  // itself shows how the proxy spoke to it.
  const std::string script = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = ("proto=%s ct=%s" % (self.request_version, self.headers.get("Content-Type"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";
  auto py = nstest::Process::Start({"python3", "-c", script, std::to_string(h1Port)});
  ASSERT_TRUE(py.ok());
  ASSERT_TRUE(WaitListening(h2Port));
  ASSERT_TRUE(WaitListening(h1Port));

  ServeNode n;
  ServeAccess::setNetworkSuffix(*n.b, "devnet.corvnet.invalid");
  ConfigureServe(*n.b, Sprintf(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"node.devnet.corvnet.invalid:443":{"Handlers":{)"
                               R"("/h2c/":{"Proxy":"http://127.0.0.1:%d"},"/h1/":{"Proxy":"127.0.0.1:%d"}}}}})",
                               h2Port, h1Port));
  auto ln = *netio::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
  TaskGroup conns;
  Task accept = Go("grpc-accept", [&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      TCPHandler h = serveGlue::tcpHandlerForServe(*n.b, 443, *netip::ParseAddrPort("100.64.0.2:1"), nullptr);
      // The handler and the connection are captured by value, because both loop variables are gone
      // before the connection has been served.
      conns.Go("grpc-conn", [h, c = *c] { (void)h(c); });
    }
  });
  // --resolve points the configured name at loopback, so SNI and Host carry the name the node
  // serves. -k is needed because the test root is not in curl's trust store. -w appends the HTTP
  // version curl spoke to the node.
  auto post = [&](const std::string& path) {
    const uint16_t port = ln->LocalAddr().ip.port();
    std::string out;
    (void)nstest::Run({"curl", "-sS", "-k", "--http2", "--max-time", "30", "--resolve",
                       Sprintf("node.devnet.corvnet.invalid:%d:127.0.0.1", port), "-H", "Content-Type: application/grpc",
                       "--data-binary", "ping", "-w", "|%{http_version}",
                       Sprintf("https://node.devnet.corvnet.invalid:%d%s", port, path)},
                      &out, {.timeout_seconds = 60});
    return out;
  };
  // The "|2" describes the client's side only; the nghttpd log checked below is what shows HTTP/2
  // towards the backend. The text also shows that the mount prefix is removed, as /h2c/x reached
  // the file x.
  EXPECT_EQ(post("/h2c/x"), "from nghttpd|2");
  const std::string log = WaitFileHolds(nghttpdLog, "content-type: application/grpc");
  EXPECT_NE(log.find(":method: POST"), std::string::npos) << log;
  EXPECT_NE(log.find("content-type: application/grpc"), std::string::npos) << log;
  // Here the two sides differ: curl still spoke HTTP/2 to the node, while the backend saw HTTP/1.1
  // with the content type kept.
  EXPECT_EQ(post("/h1/x"), "proto=HTTP/1.1 ct=application/grpc|2");
  // The order matters: closing the listener ends the accept loop, joining it makes sure no further
  // connection tasks are started, and only then can the group be waited for.
  ln->Close();
  accept.Join();
  conns.Wait();
}

}  // namespace
}  // namespace halvern::ipnlocal
