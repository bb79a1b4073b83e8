// In a network namespace with a public resolver's address on a local link:
// its DNS-over-HTTPS endpoint (dnsdist in front of unbound) answers before
// the plain address's start delay, so the plain DNS server never hears the
// query.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "net/dns/resolver/forwarder_test_util.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "platform/nstest/nstest.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;

// The DoH front (port 443) and the plain DNS server share this one address, so a route naming just
// the address can lead to either of them.
constexpr char kProviderIP[] = "1.1.1.1";
// The leaf certificate carries this name. It is also the host of the DoH URL that the forwarder
// puts ahead of the plain address.
constexpr char kProviderHost[] = "cloudflare-dns.com";

// An empty string means the test can run; anything else is the reason shown when it is skipped.
std::string whyUnavailable() {
  for (const char* tool : {"/usr/sbin/unbound", "/usr/sbin/dnsmasq"}) {
    if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
  }
  return nstest::Unavailable({"dnsdist"});
}

class ForwarderInteropTest : public fwdtest::ForwarderTest {
 protected:
  // With a tool missing this returns early and certs_ stays null, so a test has to repeat the same
  // check before it touches certs_.
  static void SetUpTestSuite() {
    if (!whyUnavailable().empty()) return;
    // The suite owns the released pointer until TearDownTestSuite deletes it. If set-up stopped
    // early, that deletes null, which does nothing.
    certs_ = std::move(*tlstest::CertDir::Create()).release();
    ASSERT_FALSE(certs_->Make("ca", {.subject = "/CN=Test DoH Root", .ca = true}));
    ASSERT_FALSE(certs_->Make("leaf", {.subject = "/CN=doh", .dns_names = {kProviderHost}}, "ca"));
    // OpenSSL reads its default roots from this variable, so the test CA can vouch for the
    // provider's name.
    setenv("SSL_CERT_FILE", certs_->Cert("ca").c_str(), 1);
  }
  static void TearDownTestSuite() { delete certs_; }
  static tlstest::CertDir* certs_;
};

tlstest::CertDir* ForwarderInteropTest::certs_ = nullptr;

TEST_F(ForwarderInteropTest, DoHAnswersBeforePlainDNSStarts) {
  if (std::string why = whyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Result<nstest::Namespace> ns = nstest::Namespace::Create("fwd" + nstest::UniqueSuffix());
  ASSERT_TRUE(ns.ok()) << ns.error().Message();
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           // This kernel has no dummy links; the namespace's loopback serves.
           {"ip", "addr", "add", std::string(kProviderIP) + "/32", "dev", "lo"}}) {
    Error e = ns->Exec(cmd);
    ASSERT_FALSE(e) << e.Message();
  }

  const std::string dir = certs_->dir();
  // Unbound answers a.test from local data on a port that only dnsdist is pointed at.
  std::ofstream(dir + "/unbound.conf")
      << "server:\n  interface: 127.0.0.1@5300\n  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
         "  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n  local-zone: \"test.\" static\n"
         "  local-data: \"a.test. IN A 192.0.2.7\"\nremote-control:\n  control-enable: no\n";
  // dnsdist's own plain listener moves to port 5301, away from unbound's 5300. A client connecting
  // to a local address gets that address as its source, hence the ACL entry. setUp() marks the
  // backend as up without waiting for health checks.
  std::ofstream(dir + "/dnsdist.conf") << "setLocal('127.0.0.1:5301')\n"
                                       << "addDOHLocal('" << kProviderIP << ":443', '" << certs_->Cert("leaf")
                                       << "', '" << certs_->Key("leaf") << "', '/dns-query')\n"
                                       << "setSecurityPollSuffix('')\naddACL('" << kProviderIP << "/32')\n"
                                       << "newServer({address='127.0.0.1:5300'}):setUp()\n";
  const std::string queryLog = dir + "/dnsmasq.log";
  Result<nstest::Process> unbound =
      nstest::Process::Start(ns->ExecArgv({"/usr/sbin/unbound", "-d", "-c", dir + "/unbound.conf"}));
  Result<nstest::Process> dnsdist = nstest::Process::Start(
      ns->ExecArgv({"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", dir + "/dnsdist.conf"}));
  // This is the server that must stay unasked: it listens on the provider's plain DNS port and
  // logs each query it receives.
  Result<nstest::Process> dnsmasq = nstest::Process::Start(ns->ExecArgv(
      {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file",
       "--listen-address=" + std::string(kProviderIP), "--bind-interfaces", "--address=/a.test/192.0.2.9",
       "--log-queries", "--log-facility=" + queryLog}));
  ASSERT_TRUE(unbound.ok() && dnsdist.ok() && dnsmasq.ok());

  std::chrono::steady_clock::duration answered{};
  Error err = nstest::InNamespace(ns->name(), [&]() -> Error {
    const auto doh = netip::AddrPort(netip::MustParseAddr(kProviderIP), 443);
    // Sleeps add up to at most 30 s (600 times 50 ms). If the port never opens, the warm-up below
    // reports the error.
    for (int i = 0; i < 600 && !netio::DialTCP(Background(), doh).ok(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Warm the endpoint's connection so the answer is not held up by the
    // first TLS handshake. Until unbound behind it listens, dnsdist answers
    // 502, so the warm-up is asked again.
    Error warm;
    for (int i = 0; i < 600; i++) {
      warm = sendOne("https://" + std::string(kProviderHost) + "/dns-query", fwdtest::makeQuery(1, "a.test."), "udp")
                 .error();
      if (!warm) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    HV_RETURN_IF_ERROR(warm);
    fwd_->setRoutes({{dnsname::FQDN("."), {fwdtest::res(kProviderIP)}}}, true);
    auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
    // The answer is received on this same thread after the call returns, so the channel needs room
    // for one packet.
    Chan<packet> out(1);
    const auto start = std::chrono::steady_clock::now();
    Error ferr = fwd_->forwardWithDestChan(ctx, packet{fwdtest::makeQuery(2, "a.test."), "udp", {}}, out);
    answered = std::chrono::steady_clock::now() - start;
    cancel();
    HV_RETURN_IF_ERROR(ferr);
    // Success guarantees one packet, so this does not block. Id 2 tells the answer from the
    // warm-up's id 1.
    packet p = out.Recv();
    if (p.bs.size() < kHeaderBytes || getTxID(p.bs) != 2) return Error::New("unexpected answer");
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // Stopping the server before its log is read means no line can still be on its way.
  dnsmasq->Stop();
  const auto answered_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered).count();
  std::cerr << "DoH answered after " << answered_ms << " ms\n";
  // A machine too busy to answer well within the plain server's start delay
  // (500 ms) rightly asks that server too.
  if (answered >= std::chrono::milliseconds(400)) GTEST_SKIP() << "the answer took longer than the plain start delay";
  std::ifstream log(queryLog);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str().find("query["), std::string::npos) << text.str();
}

}  // namespace
}  // namespace halvern::resolver
