// The HTTPS latency check against a loopback relay stub with a test CA.
#include <gtest/gtest.h>

#include "net/netcheck/map_test_util.h"
#include "net/netcheck/netcheck.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "runtime/task.h"

namespace halvern::netcheck {
namespace {

// Answers "/zuzu/latency-check" for relay1.test with a 1 MB body and 404
// for anything else, one request per connection.
class RelayStub {
 public:
  explicit RelayStub(const tlstest::CertDir& certs) {
    auto kp = tlsconn::KeyPair::FromPEM(tlstest::ReadFile(certs.Cert("relay")), tlstest::ReadFile(certs.Key("relay")));
    cfg_.certificate = std::make_shared<tlsconn::KeyPair>(*kp);
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    task_ = Go("relay-stub", [this] { Serve(); });
  }
  ~RelayStub() {
    (void)ln_->Close();
    task_.Join();
  }
  uint16_t port() const { return ln_->LocalAddr().ip.port(); }

 private:
  void Serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      auto tls = tlsconn::Server(*c, cfg_);
      if (tls.ok() && !(*tls)->Handshake()) Answer(**tls);
      (void)(*c)->Close();
    }
  }
  static void Answer(netio::Conn& c) {
    std::string head;
    uint8_t buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      head.append(reinterpret_cast<char*>(buf), *n);
    }
    const bool ok = head.rfind("GET /zuzu/latency-check ", 0) == 0 && head.find("\r\nHost: relay1.test") != std::string::npos;
    const std::string body = ok ? std::string(1 << 20, 'z') : "";
    const std::string res = ok ? Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", body.size())
                               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(res.data()), res.size()));
    // The client reads only the first 8 KiB; a failed write is expected.
    (void)c.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }

  tlsconn::Config cfg_;
  std::shared_ptr<netio::Listener> ln_;
  Task task_;
};

TEST(HTTPSLatencyTest, MeasuresOverTLSAndReportsStatusErrors) {
  auto certs = tlstest::CertDir::Create();
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ASSERT_FALSE((*certs)->Make("ca", {.subject = "/CN=Test Relay Root", .ca = true}));
  ASSERT_FALSE((*certs)->Make("relay", {.dns_names = {"relay1.test", "relay2.test"}}, "ca"));
  RelayStub stub(**certs);

  std::vector<corvcfg::ZUZURegion> regions{TestRegion(1), TestRegion(2)};
  for (auto& r : regions) {
    auto& n = *(*r.Nodes)[0];
    n.HostName = Sprintf("relay%d.test", r.RegionID.value());
    n.IPv4 = "127.0.0.1";
    n.ZUZUPort = stub.port();
  }
  Client c;
  c.NetMon = netmon::Monitor::NewStatic();
  c.RelayRoots = *tlsconn::CertPool::FromPEM((*certs)->PEM("ca"));
  Mutex mu;
  std::vector<std::string> lines;
  c.Logf = logger::FromLines([&](std::string_view l) {
    MutexLock lk(mu);
    lines.emplace_back(l);
  });
  GetReportOpts opts;
  opts.OnlyTCP443 = true;
  auto r = c.GetReport(Background(), TestMap(regions), &opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->RegionLatency.size(), 1u);
  EXPECT_TRUE((*r)->RegionLatency.contains(1));
  EXPECT_TRUE((*r)->IPv4);
  EXPECT_FALSE((*r)->UDP);
  EXPECT_EQ((*r)->PreferredZUZU.value(), 1);
  MutexLock lk(mu);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[v1] netcheck: measuring HTTPS latency of r2 (2): unexpected status code: 404 (Not Found)"),
            1);
}

}  // namespace
}  // namespace halvern::netcheck
