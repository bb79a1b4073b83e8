// The forwarder against real resolvers on loopback: dnsmasq and unbound.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/parser.h"
#include "platform/nstest/nstest.h"

namespace halvern::resolver {
namespace {

using fwdtest::Bytes;
using fwdtest::dnsmasq;
using fwdtest::kBigText;
using fwdtest::makeQuery;
using fwdtest::Upstream;

// Writes the configuration and returns the command line. The stream is closed, and so flushed,
// when the function returns, before the caller starts the process.
Upstream unbound(uint16_t port, const std::filesystem::path& dir) {
  const auto conf = dir / "unbound.conf";
  std::ofstream f(conf);
  f << "server:\n  interface: 127.0.0.1\n  port: " << port
    << "\n  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n  use-syslog: no\n"
       "  do-ip6: no\n  local-zone: \"test.\" static\n  local-data: \"a.test. IN A 192.0.2.7\"\n";
  // The added digit makes the four texts differ, as identical records would count as one. Together
  // they make an answer too big for plain UDP.
  for (int i = 0; i < 4; i++) f << "  local-data: 'big.test. IN TXT \"" << kBigText << i << "\"'\n";
  f << "remote-control:\n  control-enable: no\n";
  // The -d flag keeps unbound in the foreground, so the process started is the resolver itself and
  // its exit can be noticed.
  return {"unbound", {"/usr/sbin/unbound", "-d", "-c", conf.string()}};
}

// The parameter is the resolver's program name, which also forms its path under /usr/sbin.
class UpstreamTest : public fwdtest::ForwarderTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UpstreamTest, UDPAndTCP) {
  const std::string tool = GetParam();
  if (!std::filesystem::exists("/usr/sbin/" + tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fwd-" + tool + nstest::UniqueSuffix());
  std::filesystem::create_directories(dir);
  // Until it listens; every try has its own short limit. The port was free
  // for UDP when picked, but another test may take it (for TCP too) before
  // the resolver binds it, and the resolver then exits: start it again on
  // another port.
  Result<nstest::Process> proc = Error::New("not started");
  std::string addr;
  // Starts out as an error so that both loops below are entered.
  Result<Bytes> first = Error::New("not tried");
  for (int start = 0; start < 3 && !first.ok(); start++) {
    const uint16_t port = nstest::FreeLoopbackPort();
    Upstream up = tool == "dnsmasq" ? dnsmasq(port) : unbound(port, dir);
    proc = nstest::Process::Start(up.argv);
    ASSERT_TRUE(proc.ok()) << proc.error().Message();
    addr = "127.0.0.1:" + std::to_string(port);
    // Up to 100 tries of a fifth of a second, about 20 seconds for each start. The loop stops
    // early once Wait no longer returns -1, and the next start picks a new port.
    for (int i = 0; i < 100 && !first.ok() && proc->Wait(0) == -1; i++) {
      first = sendOne(addr, makeQuery(1, "a.test."), "udp", kSecond / 5);
    }
  }
  ASSERT_TRUE(first.ok()) << first.error().Message();

  struct Case {
    const char* what;
    std::string name;
    std::string family;
    std::optional<uint16_t> edns;
    bool wantTC;
    bool wantBig;
  };
  // Plain UDP allows 512 bytes, so the big answer is cut and marked. A TCP client gets it whole
  // through the retry, and a UDP client that announces 1232 bytes has room for it.
  const Case cases[] = {
      {"A over UDP", "a.test.", "udp", std::nullopt, false, false},
      {"A for a TCP client", "a.test.", "tcp", std::nullopt, false, false},
      {"big for a UDP client", "big.test.", "udp", std::nullopt, true, false},
      {"big for a TCP client", "big.test.", "tcp", std::nullopt, false, true},
      {"big with EDNS 1232", "big.test.", "udp", 1232, false, true},
  };
  for (const Case& c : cases) {
    const dnsmessage::Type type = c.name == "big.test." ? dnsmessage::Type::TXT : dnsmessage::Type::A;
    Result<Bytes> r = sendOne(addr, makeQuery(7, c.name, c.edns, type), c.family);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
    dnsmessage::Parser p;
    Result<dnsmessage::Header> h = p.Start(*r);
    ASSERT_TRUE(h.ok()) << c.what;
    EXPECT_EQ(h->ID, 7) << c.what;
    EXPECT_EQ(h->RCode, dnsmessage::RCode::Success) << c.what;
    EXPECT_EQ(h->Truncated, c.wantTC) << c.what;
    // The mark of 1000 lies between the limits of 512 and 1232, so it tells a full answer from a
    // cut one in every case.
    EXPECT_EQ(r->size() > 1000, c.wantBig) << c.what << ": " << r->size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, UpstreamTest, ::testing::Values("dnsmasq", "unbound"));

}  // namespace
}  // namespace halvern::resolver
