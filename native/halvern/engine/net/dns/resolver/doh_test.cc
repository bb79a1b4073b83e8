// DNS over HTTPS against dnsdist and a small scripted HTTPS server, with a
// test CA trusted through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/dns/resolver/counters.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/parser.h"
#include "net/httpclient/transport.h"
#include "net/tlsconn/config.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"
#include "util/httpbody/httpbody.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;
using fwdtest::makeAnswer;
using fwdtest::makeQuery;
using fwdtest::StubUpstream;

// A fixed ID makes repeated queries byte-identical, so that whole answers can be compared.
constexpr uint16_t kDoHQueryID = 0x1234;

// POST /ok answers with the query turned into an answer, /refused with
// REFUSED, /param with a Content-Type that carries a parameter, /503 with
// that status, /big with that answer padded to 10 MiB.
constexpr char kScriptedServer[] = R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        q = bytearray(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        if self.path == "/503":
            self.send_response(503); self.send_header("Content-Length", "0"); self.end_headers(); return
        q[2] |= 0x80
        if self.path == "/refused": q[3] = (q[3] & 0xf0) | 5
        if self.path == "/big": q += bytes((10 << 20) - len(q))
        ct = "application/dns-message" + ("; charset=utf-8" if self.path == "/param" else "")
        self.send_response(200); self.send_header("Content-Type", ct)
        self.send_header("Content-Length", str(len(q))); self.end_headers(); self.wfile.write(q)
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

// Replaces the base fixture's forwarder with one that counts dials, and gives the suite one CA and
// one server certificate. Tests start a real server with startAndSend and then query it through
// sendTo.
class DoHTest : public fwdtest::ForwarderTest {
 protected:
  // A forwarder whose dials are counted.
  void SetUp() override {
    ForwarderTest::SetUp();
    // The base fixture has already made a forwarder; it is shut down before its pointer is
    // replaced.
    fwd_->Close();
    ForwarderDialer d = SystemForwarderDialer();
    // Both dial functions become the same counting wrapper, so the count holds whichever one the
    // forwarder picks. The capture copies the old UserDial before the fields are assigned, so the
    // wrapper does not call itself.
    d.UserDial = d.SystemDial = [this, dial = d.UserDial](const Context& ctx, const std::string& network,
                                                          const std::string& address) {
      dials_++;
      return dial(ctx, network, address);
    };
    fwd_ = newForwarder(logger::Logf(), netmon::Monitor::NewStatic(), nullptr, d, tracker_, nullptr);
  }

  static void SetUpTestSuite() {
    // Kept as a raw static pointer because it must outlive the single tests; TearDownTestSuite
    // deletes it.
    certs_ = std::move(*tlstest::CertDir::Create()).release();
    ASSERT_FALSE(certs_->Make("ca", {.subject = "/CN=Test DoH Root", .ca = true}));
    // The extra entry rides on the name list: an IP address for the
    // literal-address URLs.
    ASSERT_FALSE(certs_->Make("leaf", {.subject = "/CN=doh.test", .dns_names = {"doh.test,IP:127.0.0.1"}}, "ca"));
    // Set before the first test makes a TLS connection, so that the test root is in place when
    // trusted roots are loaded. It holds for the whole process.
    setenv("SSL_CERT_FILE", certs_->Cert("ca").c_str(), 1);
  }
  static void TearDownTestSuite() { delete certs_; }

  // Starts a server with start(port) on a free port and sends it a query at
  // https://127.0.0.1:<port><path> once it answers. Another test can take the probed port before
  // the server binds it: when the server exits or has not answered in 30 s
  // (a quiet machine needs one), it starts again on another port.
  Result<Bytes> startAndSend(const std::function<Result<nstest::Process>(uint16_t)>& start,
                             const std::string& path, nstest::Process& proc, uint16_t& port) {
    // An error to begin with, so that the first attempt runs.
    Result<Bytes> res = Error::New("the server never answered");
    for (int attempt = 0; attempt < 3 && !res.ok(); attempt++) {
      port = nstest::FreeLoopbackPort();
      Result<nstest::Process> started = start(port);
      if (!started.ok()) return started.error();
      // Stored in the caller's variable, because the server has to keep running after this
      // function returns. A retry replaces the process of the attempt before.
      proc = std::move(*started);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        res = sendTo(dnstype::Resolver{.Addr = "https://127.0.0.1:" + std::to_string(port) + path}, 5 * kSecond);
        // A failed query alone does not end the wait, since the server may still be starting.
        // Success, an exited process or the deadline does; after the last two, the outer loop
        // tries a new port.
        if (res.ok() || proc.Wait(0) >= 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return res;
  }
  // Calls the forwarder's send directly with a hand-made query, which skips routing and racing
  // between upstreams. The result is then that of this one resolver.
  Result<Bytes> sendTo(const dnstype::Resolver& r, Duration limit = 30 * kSecond) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    const Bytes q = makeQuery(kDoHQueryID, "a.test.");
    // The family is "udp", so answers pass through the same size check as those for a UDP client.
    auto fq = std::make_shared<const forwardQuery>(forwardQuery{kDoHQueryID, q, "udp", {}, std::make_shared<closePool>()});
    Result<Bytes> res = fwd_->send(ctx, fq, resolverAndDelay{r});
    // Closed by hand, because no surrounding forward call is there to do it.
    fq->closeOnCtxDone->Close();
    cancel();
    return res;
  }

  static tlstest::CertDir* certs_;
  // Atomic, because dials may run on threads other than the test's.
  std::atomic<int> dials_{0};
};

tlstest::CertDir* DoHTest::certs_ = nullptr;

TEST_F(DoHTest, Dnsdist) {
  if (!std::filesystem::exists("/usr/bin/dnsdist")) GTEST_SKIP() << "dnsdist is not installed (scripts/setup installs it)";
  // A local backend gives dnsdist something to ask, so the test needs no network.
  StubUpstream backend([](const Bytes& q, bool) { return makeAnswer(q, 0, 60); });
  const std::string conf = certs_->dir() + "/dnsdist.conf";
  // Run again for each attempt, so the configuration is rewritten with the port of that attempt.
  auto start = [&](uint16_t at) {
    // The plain DNS listener gets a free port of its own, so that it does not collide with another
    // server. The temporary stream closes at the end of the statement, before dnsdist reads the
    // file.
    std::ofstream(conf) << "setLocal('127.0.0.1:" << nstest::FreeLoopbackPort() << "')\n"
                        << "addDOHLocal('127.0.0.1:" << at << "', '" << certs_->Cert("leaf") << "', '"
                        << certs_->Key("leaf") << "', '/dns-query')\n"
                        << "setSecurityPollSuffix('')\n"
                        // Offline its health checks fail: the backend is up by fiat.
                        << "newServer({address='" << backend.Addr() << "'}):setUp()\n";
    return nstest::Process::Start({"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf});
  };
  nstest::Process proc;
  uint16_t port = 0;
  // An IP literal in the URL needs no bootstrap addresses. This also waits for the server to come
  // up.
  Result<Bytes> literal = startAndSend(start, "/dns-query", proc, port);
  ASSERT_TRUE(literal.ok()) << literal.error().Message();
  const std::string p = std::to_string(port);
  dnsmessage::Parser parser;
  Result<dnsmessage::Header> h = parser.Start(*literal);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ID, kDoHQueryID);
  EXPECT_TRUE(h->Response);

  // The same server under its name: the address comes only from the bootstrap list, and the
  // certificate has to match "doh.test".
  dnstype::Resolver named{.Addr = "https://doh.test:" + p + "/dns-query"};
  named.BootstrapResolution = std::vector<netip::Addr>{netip::MustParseAddr("127.0.0.1")};
  Result<Bytes> boot = sendTo(named);
  ASSERT_TRUE(boot.ok()) << boot.error().Message();
  // The query is the same, so the way the address was found must not change a byte of the answer.
  EXPECT_EQ(*boot, *literal);

  // dnsdist chooses h2 when offered; a client offering only HTTP/1.1 gets
  // the same answer over it.
  auto tls = std::make_shared<tlsconn::Config>();
  tls->next_protos = {"http/1.1"};
  // A bare Transport without the forwarder's cache or pinned addresses. That works here because
  // the URL holds a literal address.
  httpclient::Transport http1;
  http1.tls_client_config = tls;
  auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
  // Calls sendDoH directly, since getDoHClientForResolver would offer h2 as well.
  Result<Bytes> overHTTP1 = sendDoH(ctx, "https://127.0.0.1:" + p + "/dns-query", http1, makeQuery(kDoHQueryID, "a.test."));
  cancel();
  ASSERT_TRUE(overHTTP1.ok()) << overHTTP1.error().Message();
  EXPECT_EQ(*overHTTP1, *literal);
}

// unbound answers DNS over HTTPS over HTTP/2 only.
TEST_F(DoHTest, UnboundOverHTTP2) {
  if (!std::filesystem::exists("/usr/sbin/unbound")) GTEST_SKIP() << "unbound is not installed (scripts/setup installs it)";
  const std::string conf = certs_->dir() + "/unbound.conf";
  // unbound serves DNS over HTTPS on an interface whose port equals https-port, so both lines
  // carry the same number.
  auto start = [&](uint16_t at) {
    std::ofstream(conf) << "server:\n  interface: 127.0.0.1@" << at << "\n  https-port: " << at
                        << "\n  tls-service-key: \"" << certs_->Key("leaf") << "\"\n  tls-service-pem: \""
                        << certs_->Cert("leaf") << "\"\n  http-endpoint: \"/dns-query\"\n"
                        << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n"
                        << "  use-syslog: no\n  do-ip6: no\n  local-zone: \"test.\" static\n"
                        << "  local-data: \"a.test. IN A 192.0.2.7\"\nremote-control:\n  control-enable: no\n";
    // "-d" keeps unbound in the foreground, so the Process object follows the server itself and
    // not a parent that exits.
    return nstest::Process::Start({"/usr/sbin/unbound", "-d", "-c", conf});
  };
  nstest::Process proc;
  uint16_t port = 0;
  Result<Bytes> res = startAndSend(start, "/dns-query", proc, port);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // Taken after the server has answered, because failed tries during start-up are counted too.
  const int dials = dials_.load();
  dnsmessage::Parser parser;
  ASSERT_TRUE(parser.Start(*res).ok());
  // The parser moves forward only, so the question section has to be passed before an answer can
  // be read.
  ASSERT_TRUE(parser.SkipAllQuestions().ok());
  Result<dnsmessage::ResourceHeader> rh = parser.AnswerHeader();
  ASSERT_TRUE(rh.ok()) << rh.error().Message();
  EXPECT_EQ(rh->Type, dnsmessage::Type::A);

  // The second query goes over the same connection.
  Result<Bytes> again = sendTo(dnstype::Resolver{.Addr = "https://127.0.0.1:" + std::to_string(port) + "/dns-query"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *res);
  // An unchanged count shows that the second query reused the open connection.
  EXPECT_EQ(dials_.load(), dials);
}

// Takes each kind of bad answer from one scripted server, chosen by URL path. Each path is a
// different URL and so gets a client of its own.
TEST_F(DoHTest, ErrorAnswers) {
  const std::string script = certs_->dir() + "/doh_server.py";
  std::ofstream(script) << kScriptedServer;
  auto start = [&](uint16_t at) {
    return nstest::Process::Start(
        {"/usr/bin/python3", script, certs_->Cert("leaf"), certs_->Key("leaf"), std::to_string(at)});
  };
  nstest::Process proc;
  uint16_t port = 0;
  // The good path comes first, which shows that the server and its certificate work before the
  // failures are judged.
  Result<Bytes> ok = startAndSend(start, "/ok", proc, port);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  // The body is a valid answer; the parameter on the type alone makes it fail.
  Result<Bytes> param = sendTo(dnstype::Resolver{.Addr = base + "/param"});
  ASSERT_FALSE(param.ok());
  EXPECT_EQ(param.error().Message(), "unexpected response Content-Type \"application/dns-message; charset=utf-8\"");

  Result<Bytes> unavailable = sendTo(dnstype::Resolver{.Addr = base + "/503"});
  ASSERT_FALSE(unavailable.ok());
  // Is looks through the wrapping, while the next check fixes the text with the HTTP status.
  EXPECT_TRUE(Is(unavailable.error(), errServerFailure()));
  EXPECT_EQ(unavailable.error().Message(), "response code indicates server issue: 503 Service Unavailable");

  // A refusal over DNS over HTTPS is a failure that carries the answer.
  Result<Bytes> refused = sendTo(dnstype::Resolver{.Addr = base + "/refused"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), errRefused()));
  // The error keeps its own type, so the forwarder can still get the refused answer out of it if
  // no other upstream does better.
  ASSERT_NE(As<rcodeResponseError>(refused.error()), nullptr);

  // More than a DNS message can hold is not read.
  const int64_t bodyErrors = counters().dns_query_fwd_doh_error_body.Value();
  // The answer is 10 MiB, well above the 65535 bytes that ReadAll accepts.
  Result<Bytes> big = sendTo(dnstype::Resolver{.Addr = base + "/big"});
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), httpbody::ErrTooLarge()));
  EXPECT_EQ(big.error().Message(), "response body too large: limit 65535 bytes");
  EXPECT_EQ(counters().dns_query_fwd_doh_error_body.Value(), bodyErrors + 1);

  // "doh.test" is not in the table, not an IP literal and has no bootstrap address. The query must
  // fail at once and not look the name up in DNS.
  Result<Bytes> noAddrs = sendTo(dnstype::Resolver{.Addr = "https://doh.test/dns-query"});
  ASSERT_FALSE(noAddrs.ok());
  EXPECT_EQ(noAddrs.error().Message(),
            "cannot dial https:// resolver \"https://doh.test/dns-query\": no known IPs or bootstrap resolution");
}

// Checks the three shapes of the key: the bare URL without bootstrap addresses, the URL with its
// address list, and the bare URL of a known provider.
TEST(DoHClientKeyTest, Table) {
  const auto a = netip::MustParseAddr("192.0.2.1"), b = netip::MustParseAddr("192.0.2.2");
  const std::string url = "https://doh.example/dns-query";
  EXPECT_EQ(dohClientCacheKey(url, {}), url);
  // The NUL is added as a one-character string, because a "\0" literal would be taken as empty.
  EXPECT_EQ(dohClientCacheKey(url, {a, b}), url + std::string(1, '\0') + "192.0.2.1,192.0.2.2");
  // Different addresses must not share a client, or queries would go to the addresses of whichever
  // resolver came first.
  EXPECT_NE(dohClientCacheKey(url, {a}), dohClientCacheKey(url, {b}));
  // A known provider's URL is one client whatever the bootstrap addresses.
  EXPECT_EQ(dohClientCacheKey("https://dns.google/dns-query", {a}), "https://dns.google/dns-query");
}

}  // namespace
}  // namespace halvern::resolver
