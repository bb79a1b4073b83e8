// The manager behind the loopback listener, asked by dig, kdig and
// dnspython, with dnsmasq as the upstream for names not in the mesh.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/dns/dnstest/listener.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/netio/socket.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"

namespace halvern::dns {
namespace {

namespace fwdtest = resolver::fwdtest;
using fwdtest::Bytes;

// Runs both scripts of these tests, the client checks and the HTTPS upstream; SetUp probes this
// same interpreter for the dns module the client script imports.
const std::string kPython = "/usr/bin/python3";
// Run as `python3 -c kClientScript PORT MODE`.
const char* const kClientScript = R"py(
"""DNS-over-TCP client checks against the manager's loopback listener.

Usage: tcp_client.py PORT MODE, MODE one of
  pipelined  two framed queries written back to back; both answers come
             back, in either order
  sizes      a 4096-byte request is answered; a 4097-byte one ends the
             session without an answer
  halfclose  two queries, then the client's end of the stream: both
             answers still come back
  malformed  a query with the response flag, and one without a question,
             are answered with FORMERR over UDP
Prints "ok" and exits 0 when every check holds.
"""
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.rcode


def framed(wire):
    return struct.pack("!H", len(wire)) + wire


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = s.recv(n - len(buf))
        except ConnectionResetError:  # closed with our request unread
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


def read_msg(s):
    head = read_exact(s, 2)
    if head is None:
        return None
    return dns.message.from_wire(read_exact(s, struct.unpack("!H", head)[0]))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s


def pipelined(port):
    s = connect(port)
    q1 = dns.message.make_query("host.corv.net.", "A")
    q2 = dns.message.make_query("a.test.", "A")
    s.sendall(framed(q1.to_wire()) + framed(q2.to_wire()))
    answers = {m.id: m for m in (read_msg(s), read_msg(s))}
    assert set(answers) == {q1.id, q2.id}, answers
    assert answers[q1.id].answer[0].to_text() == "host.corv.net. 5 IN A 100.64.0.1", answers[q1.id]
    assert answers[q2.id].answer[0][0].to_text() == "192.0.2.7", answers[q2.id]


def halfclose(port):
    s = connect(port)
    q1 = dns.message.make_query("host.corv.net.", "A")
    q2 = dns.message.make_query("a.test.", "A")
    s.sendall(framed(q1.to_wire()) + framed(q2.to_wire()))
    s.shutdown(socket.SHUT_WR)
    ids = {m.id for m in (read_msg(s), read_msg(s)) if m is not None}
    assert ids == {q1.id, q2.id}, ids


def sizes(port):
    s = connect(port)
    q = dns.message.make_query("host.corv.net.", "A")
    wire = q.to_wire()
    s.sendall(framed(wire + b"\0" * (4096 - len(wire))))
    m = read_msg(s)
    assert m is not None and m.id == q.id and m.rcode() == dns.rcode.NOERROR, m
    s.sendall(framed(wire + b"\0" * (4097 - len(wire))))
    assert read_msg(s) is None, "session must end"


def malformed(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(30)
    q = dns.message.make_query("a.test.", "A")
    q.flags |= dns.flags.QR
    noq = dns.message.make_query("a.test.", "A")
    noq.question = []
    for m in (q, noq):
        u.sendto(m.to_wire(), ("127.0.0.1", port))
        r = dns.message.from_wire(u.recv(65535))
        assert r.id == m.id and r.rcode() == dns.rcode.FORMERR, r


{"pipelined": pipelined, "halfclose": halfclose, "sizes": sizes, "malformed": malformed}[sys.argv[2]](int(sys.argv[1]))
print("ok")
)py";
// Four 60-letter labels take 61 bytes each on the wire, and with corv.net. the name comes to 244 +
// 10 = 254 bytes, one under the DNS limit of 255. A reply that spells it out in both question and
// answer needs 12 + 258 + 268 = 538 bytes, past the 512 that UDP allows without EDNS.
const std::string kLongHost = std::string(60, 'l') + "." + std::string(60, 'm') + "." + std::string(60, 'n') + "." +
                              std::string(60, 'o') + ".corv.net.";

// Puts a real dnsmasq behind a real Manager behind the loopback listener, so a query from an
// outside tool crosses every layer. The fixture applies no configuration: a test that needs names
// resolved calls Set itself, which lets it choose its own upstream.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/dig", "/usr/bin/kdig"}) {
      // Skipping returns from SetUp while m_ is still null, and gtest runs TearDown even then;
      // that is why TearDown looks at m_ first.
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    // Run yields an error when the import fails, so a true value here means the module is missing.
    if (nstest::Run({kPython, "-c", "import dns.message"})) GTEST_SKIP() << "python3-dnspython is not installed";
    const uint16_t upPort = nstest::FreeLoopbackPort();
    Result<nstest::Process> p = nstest::Process::Start(fwdtest::dnsmasq(upPort).argv);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    dnsmasq_ = std::move(*p);
    upstream_ = "127.0.0.1:" + std::to_string(upPort);

    bus_ = eventbus::Bus::New();
    tracker_ = health::NewTracker(bus_);
    // The manager stops the process on a missing Dialer or NetMon, so even a loopback test has to
    // supply a monitor; a static one is enough.
    auto dialer = std::make_shared<resolver::Dialer>(
        resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
    // Log lines go into a channel for awaitLog to read. The empty goos makes the manager compile
    // for the platform the test runs on, and the null knobs read as all switches off.
    m_ = Manager::New(logger::FromLines([this](std::string_view l) { lines_.TrySend(std::string(l)); }),
                      std::make_shared<noopManager>(), tracker_, dialer, nullptr, nullptr, bus_, "");
    // Two UDP readers put the shared-port path to use; the port is left at 0, so a free one is
    // picked and tests ask port() for it.
    Result<std::unique_ptr<dnstest::LoopbackListener>> l = dnstest::LoopbackListener::Start(m_, 2);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    if (!m_) return;
    // The listener goes first because its tasks call into the manager, which has to outlive it.
    // The bus closes only after Down, which still closes the manager's client on it.
    listener_.reset();
    m_->Down();
    bus_->Close();
    tracker_.WaitShutdownForTest();
  }

  // Mesh names answered locally, everything else sent to `upstream`.
  Config meshConfig(const std::string& upstream) {
    Config c;
    c.DefaultResolvers.emplace().push_back(dnstype::Resolver{.Addr = upstream});
    auto& routes = c.Routes.emplace();
    routes[dnsname::FQDN("corv.net.")];
    routes[dnsname::FQDN("64.100.in-addr.arpa.")];
    auto& hosts = c.Hosts.emplace();
    auto add = [&](const std::string& name, std::initializer_list<const char*> addrs) {
      auto& l = hosts[dnsname::FQDN(name)].emplace();
      for (const char* a : addrs) l.push_back(netip::MustParseAddr(a));
    };
    add("host.corv.net.", {"100.64.0.1", "fd7a:115c:a1e0::1"});
    add("v4only.corv.net.", {"100.64.0.2"});
    add("sub.corv.net.", {"100.64.0.3"});
    add(kLongHost, {"100.64.0.9"});
    c.SubdomainHosts.Add(dnsname::FQDN("sub.corv.net."));
    return c;
  }

  // Runs a tool to its end and returns what it printed. A failing exit is recorded without
  // stopping the test, so the caller's own check on the output still runs and adds its message.
  std::string run(std::vector<std::string> argv) {
    std::string out;
    Error err = nstest::Run(argv, &out);
    EXPECT_FALSE(err) << argv[0] << " " << argv.back() << ": " << err.Message() << "\n" << out;
    return out;
  }
  std::string port() const { return std::to_string(listener_->Port()); }
  // The next log line containing `part`, within a limit that only keeps a
  // broken build from hanging.
  std::string awaitLog(std::string_view part) {
    // Select gives 0 for a log line and 1 for the deadline. Lines that do not match are consumed
    // and cleared, so a timeout returns an empty string, and a later call sees only what was
    // logged after the last match.
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    std::string line;
    while (Select(Recv(lines_, &line), Recv(ctx.Done())) == 0 && line.find(part) == std::string::npos) line.clear();
    cancel();
    return line;
  }

  nstest::Process dnsmasq_;
  std::string upstream_;
  // Declared before m_ and so destroyed after it: the manager's log function writes here through
  // the captured fixture pointer.
  Chan<std::string> lines_{4096};
  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
  std::shared_ptr<Manager> m_;
  std::unique_ptr<dnstest::LoopbackListener> listener_;
};

// Each case passes when its text occurs somewhere in dig's output, which keeps the table
// independent of headers and timing lines. The names cover local hosts, reverse lookups, the
// service's own name, refused names and forwarded ones.
TEST_F(ListenerTest, DigAndKdig) {
  ASSERT_FALSE(m_->Set(meshConfig(upstream_)));
  const std::string own(resolver::kResolverName);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // In the via case the name folds into the address: 10.1 becomes a01, 2.3 becomes 203 and the 7
  // sits before them, giving 7:a01:203. The mixed-case query is matched from the TTL onward, so
  // the case of the echoed name does not matter.
  const Case cases[] = {
      {{"+noall", "+answer", "host.corv.net", "A"}, "host.corv.net.\t\t5\tIN\tA\t100.64.0.1"},
      {{"+noall", "+answer", "HOST.Corv.Net", "AAAA"}, "5\tIN\tAAAA\tfd7a:115c:a1e0::1"},
      // Success without an answer carries the zone's SOA, timers 10.
      {{"v4only.corv.net", "AAAA"}, "status: NOERROR"},
      {{"+noall", "+authority", "v4only.corv.net", "AAAA"}, "10\tIN\tSOA\tcorv.net. corv.net. "},
      {{"+noall", "+authority", "v4only.corv.net", "AAAA"}, " 10 10 10 10"},
      {{"+short", "deep.x.sub.corv.net"}, "100.64.0.3"},
      {{"+short", "10-1-2-3-via-7.", "AAAA"}, "fd7a:115c:a1e0:b1a:0:7:a01:203"},
      {{"+short", "-x", "100.64.0.1"}, "host.corv.net."},
      {{"+short", "-x", "100.100.100.100"}, own},
      {{"+short", "-x", "fd7a:115c:a1e0::53"}, own},
      {{"+short", own}, "100.100.100.100"},
      {{"hidden.onion"}, "status: NXDOMAIN"},
      {{"host.corv.net", "NS"}, "status: NOTIMP"},
      {{"missing.corv.net"}, "status: NXDOMAIN"},
      {{"+short", "a.test"}, "192.0.2.7"},
      {{"+short", "+tcp", "a.test"}, "192.0.2.7"},
      // Above 512 bytes without EDNS the answer is flagged truncated, and dig
      // then asks again over TCP.
      {{"+noedns", "+ignore", kLongHost}, "flags: qr aa tc rd"},
      {{"+noedns", "+short", kLongHost}, "100.64.0.9"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", port()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = run(argv);
    // A non-fatal check, so one wrong answer does not hide the results of the cases after it.
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args.back() << ":\n" << out;
  }
  const std::string kd = run({"kdig", "@127.0.0.1", "-p", port(), "+short", "host.corv.net", "a.test"});
  EXPECT_NE(kd.find("100.64.0.1"), std::string::npos) << kd;
  EXPECT_NE(kd.find("192.0.2.7"), std::string::npos) << kd;
  // Several names over one kept-open TCP connection.
  const std::string keep =
      run({"kdig", "@127.0.0.1", "-p", port(), "+tcp", "+keepopen", "+short", "host.corv.net", "a.test", "sub.corv.net"});
  // Matching the three addresses as one string checks their order too, with the forwarded a.test
  // between two local answers.
  EXPECT_NE(keep.find("100.64.0.1\n192.0.2.7\n100.64.0.3"), std::string::npos) << keep;
  // The script prints ok only after its last assertion; a failed one raises, and run reports the
  // non-zero exit together with the traceback.
  EXPECT_NE(run({kPython, "-c", kClientScript, port(), "malformed"}).find("ok"), std::string::npos);
}

// Each mode runs as its own process with its own connection, so the session that the sizes check
// brings to an end cannot disturb the others.
TEST_F(ListenerTest, TCPSessions) {
  ASSERT_FALSE(m_->Set(meshConfig(upstream_)));
  EXPECT_NE(run({kPython, "-c", kClientScript, port(), "pipelined"}).find("ok"), std::string::npos);
  EXPECT_NE(run({kPython, "-c", kClientScript, port(), "halfclose"}).find("ok"), std::string::npos);
  EXPECT_NE(run({kPython, "-c", kClientScript, port(), "sizes"}).find("ok"), std::string::npos);
  // The sizes run sends 4096 bytes, which is answered, then 4097, one past kMaxTCPRequest. The log
  // line proves that the session ended for that reason and not through some other error; its dns:
  // prefix is added in Manager::New.
  EXPECT_EQ(awaitLog("too large"), "dns: tcp request too large (4097 > 4096)");
}

// A client that sends nothing is cut once the read limit passes.
TEST_F(ListenerTest, SilentClientIsCut) {
  // Must come before the dial: the limit is a plain field without a lock, and a session already
  // running could be reading it. With the default of 45 seconds the test would have to wait that
  // long.
  m_->SetTCPReadTimeoutForTest(50 * kMillisecond);
  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(
      Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), listener_->Port()));
  ASSERT_TRUE(c.ok());
  uint8_t b;
  // Blocks until the server acts, as the client has sent nothing and no answer is due. End of
  // stream, rather than another error, shows that the server closed the connection.
  Result<size_t> r = (*c)->Read(std::span(&b, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), netio::ErrEOF())) << r.error().Message();
}

// One connection's pipelined queries to an upstream that never answers take
// at most its own cap of the manager's slots: a query from elsewhere still
// gets through.
TEST_F(ListenerTest, PerConnectionCap) {
  // An empty reply from the handler stands for no answer, so each forwarded query keeps its slot
  // while the test looks.
  fwdtest::StubUpstream silent([](const Bytes&, bool) { return Bytes{}; });
  ASSERT_FALSE(m_->Set(meshConfig(silent.Addr())));
  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(
      Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), listener_->Port()));
  ASSERT_TRUE(c.ok());
  Bytes stream;
  // 266 queries, ten more than the whole manager admits. Without a limit per connection they would
  // fill all 256 slots and the local query below would be refused as queue full.
  for (int i = 0; i < kMaxActiveQueries + 10; i++) {
    Bytes q = fwdtest::makeQuery(uint16_t(i), "q" + std::to_string(i) + ".example.");
    // The 2-byte big-endian length that frames each message over TCP: a 300-byte query would be
    // sent as 1, 44.
    stream.push_back(uint8_t(q.size() >> 8));
    stream.push_back(uint8_t(q.size()));
    stream.insert(stream.end(), q.begin(), q.end());
  }
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(stream)).ok());
  const Time giveUp = Time::Now().Add(30 * kSecond);
  // Waits until the connection holds its full 16 slots; asking earlier would prove nothing about
  // the cap. The time limit ends the loop when the count is never reached, and the equality check
  // below then fails.
  while (silent.udpQueries() < kMaxTCPQueriesPerConn && Time::Now().Before(giveUp)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Calls the manager directly, as a second client would reach it. The name is in Hosts, so the
  // answer needs no upstream and adds nothing to the stub's count.
  Result<Bytes> local = m_->Query(Background(), fwdtest::makeQuery(1, "host.corv.net."), "udp",
                                  netip::MustParseAddrPort("127.0.0.1:1"));
  EXPECT_TRUE(local.ok()) << local.error().Message();
  // Still exactly 16 after the local answer: the session's reader has not taken the remaining
  // queries off the stream.
  EXPECT_EQ(silent.udpQueries(), kMaxTCPQueriesPerConn);
  (*c)->Close();
}

// A DNS-over-HTTPS upstream answering with more than 65535 bytes: the query
// turned into an answer, padded with zeros.
constexpr char kBigDoHServer[] = R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        q = bytearray(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        q[2] |= 0x80
        q += bytes(70000 - len(q))
        self.send_response(200); self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(q))); self.end_headers(); self.wfile.write(q)
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";

// An answer above 65535 bytes, which no DNS message can be nor the 2-byte
// length carry, is not read: the client gets SERVFAIL for its question.
TEST_F(ListenerTest, OversizedAnswerOverTCP) {
  Result<std::unique_ptr<tlstest::CertDir>> certs = tlstest::CertDir::Create();
  ASSERT_TRUE(certs.ok());
  ASSERT_FALSE((*certs)->Make("ca", {.subject = "/CN=Test DoH Root", .ca = true}));
  ASSERT_FALSE((*certs)->Make("leaf", {.subject = "/CN=doh.test", .dns_names = {"doh.test,IP:127.0.0.1"}}, "ca"));
  // Points certificate verification at the test root that signed the leaf. It is set before the
  // manager is given the HTTPS upstream, and stays set for the rest of the process.
  setenv("SSL_CERT_FILE", (*certs)->Cert("ca").c_str(), 1);
  const std::string script = (*certs)->dir() + "/doh_server.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(script) << kBigDoHServer;
  auto l = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  const uint16_t dohPort = l->LocalAddr().ip.port();
  // The socket served only to obtain a free port number; it has to be closed before the server can
  // bind the same port.
  l->Close();
  Result<nstest::Process> server = nstest::Process::Start(
      {kPython, script, (*certs)->Cert("leaf"), (*certs)->Key("leaf"), std::to_string(dohPort)});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  const auto dohAt = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), dohPort);
  // Up to 600 tries 50 ms apart, about 30 seconds, for Python to start listening. Without the wait
  // the query could fail on a refused connection and give SERVFAIL for the wrong reason.
  for (int i = 0; i < 600 && !netio::DialTCP(Background(), dohAt).ok(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(m_->Set(meshConfig("https://127.0.0.1:" + std::to_string(dohPort) + "/dns-query")));

  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(
      Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), listener_->Port()));
  ASSERT_TRUE(c.ok());
  Bytes q = fwdtest::makeQuery(0x4242, "big.example.");
  // Both size bytes are computed before insert runs, so the prefix holds the length of the query
  // without itself.
  q.insert(q.begin(), {uint8_t(q.size() >> 8), uint8_t(q.size())});
  ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(q)).ok());
  uint8_t len[2];
  ASSERT_FALSE(netio::ReadFull(**c, len));
  // Joins the big-endian length again: bytes 1 and 44 give 256 + 44 = 300. The buffer has exactly
  // that size, so ReadFull stops at the end of this message.
  Bytes answer(size_t{len[0]} << 8 | len[1]);
  ASSERT_FALSE(netio::ReadFull(**c, answer));
  Result<dnsmessage::Message> m = dnsmessage::Message::Parse(answer);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The ID and the question must come back even in a failure, or the client could not match the
  // reply to what it asked.
  EXPECT_EQ(m->Header.ID, 0x4242);
  EXPECT_EQ(m->Header.RCode, dnsmessage::RCode::ServerFailure);
  ASSERT_EQ(m->Questions.size(), 1u);
  EXPECT_EQ(m->Questions[0].Name, "big.example.");
  (*c)->Close();
}

}  // namespace
}  // namespace halvern::dns
