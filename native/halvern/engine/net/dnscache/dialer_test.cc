/*
 * Checks the dialer against a scripted resolver and a scripted dial function: which addresses are
 * dialled, in what order, under which network name, and when the fallback lookup is consulted. The
 * fixture's dial function reports each call to a channel before deciding its outcome, so refused
 * attempts are seen too. Tests change the set of refused addresses between dials to make a host go
 * bad. The last test uses real loopback sockets instead.
 */
#include "net/dnscache/dialer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "net/dnscache/counters.h"
#include "net/dnscache/fake_system_test_util.h"
#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "qvtime/fake_clock.h"

namespace halvern::dnscache {
namespace {

using Addrs = std::vector<netip::Addr>;
using ConnResult = Result<std::shared_ptr<netio::Conn>>;

netip::Addr IP(std::string_view s) { return netip::MustParseAddr(s); }

// Wires the resolver to the fake system lookup and a fake clock, so no test using this fixture
// needs the network.
class DialerTest : public ::testing::Test {
 protected:
  DialerTest() {
    res->Forward = sys;
    res->Clock = clock;
  }

  // The underlying dial: addresses in `refuse` fail, others connect; every
  // call is reported as "network address".
  netx::DialFunc Fwd() {
    return [this](const Context&, const std::string& network, const std::string& address) -> ConnResult {
      calls.Send(network + " " + address);
      // Looks up the exact dial string, so entries in `refuse` need the port, and brackets for
      // IPv6. The set is read at each call, which lets a test change it after the dialer was
      // built.
      if (refuse.contains(address)) return Errorf("dial tcp %s: connection refused", address);
      return netio::Pipe().first;
    };
  }

  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>(clock);
  std::shared_ptr<Resolver> res = std::make_shared<Resolver>();
  std::set<std::string> refuse;
  Chan<std::string> calls{64};
};

TEST_F(DialerTest, SingleAddressKeepsCallerNetwork) {
  sys->Answer("h.example", Addrs{IP("2001:db8::1")});
  // "tcp6" must reach the dial function unchanged, since a lone address is not raced.
  ConnResult c = Dialer(Fwd(), res)(Background(), "tcp6", "h.example:443");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(calls.Recv(), "tcp6 [2001:db8::1]:443");
}

TEST_F(DialerTest, AddressWithoutPortGoesToFwdUnchanged) {
  ConnResult c = Dialer(Fwd(), res)(Background(), "unix", "h.example");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(calls.Recv(), "unix h.example");
  // The resolver was never asked, as there is no host part to look up.
  EXPECT_EQ(sys->Calls(), 0);
}

TEST_F(DialerTest, Errors) {
  // Two addresses are needed for the port case: only the race parses the port. The other host has
  // no answer set, so its lookup fails.
  sys->Answer("two.example", Addrs{IP("192.0.2.1"), IP("192.0.2.2")});
  struct Case {
    std::string address, want;
  };
  for (const Case& tc : {
           Case{"nx.example:443", R"(failed to resolve "nx.example": lookup nx.example: no such host)"},
           Case{"two.example:99999",
                R"(invalid port "99999": strconv.ParseUint: parsing "99999": value out of range)"},
       }) {
    ConnResult c = Dialer(Fwd(), res)(Background(), "tcp", tc.address);
    ASSERT_FALSE(c.ok()) << tc.address;
    EXPECT_EQ(c.error().Message(), tc.want);
  }
  // Both errors arise before anything is dialled.
  EXPECT_EQ(calls.Len(), 0u);
}

TEST_F(DialerTest, SeveralAddressesRaceIPv6FirstOverTCP) {
  sys->Answer("h.example", Addrs{IP("192.0.2.1"), IP("192.0.2.2"), IP("2001:db8::1")});
  refuse = {"[2001:db8::1]:443"};
  // The caller passes "tcp4", yet the attempts below are reported as "tcp" and include an IPv6
  // address: the race does not use the caller's network name.
  ConnResult c = Dialer(Fwd(), res)(Background(), "tcp4", "h.example:443");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(calls.Recv(), "tcp [2001:db8::1]:443");
  // Started by the refusal: the fake clock never moved.
  EXPECT_EQ(calls.Recv(), "tcp 192.0.2.1:443");
}

TEST_F(DialerTest, BootstrapRetry) {
  // h.example resolves to 192.0.2.1; the fallback knows 192.0.2.9.
  sys->Answer("h.example", Addrs{IP("192.0.2.1")});
  // Shared by both blocks below, so the second block still expects 1: its dial must not add a
  // call.
  int fallback_calls = 0;
  res->LookupIPFallback = [&](const Context&, const std::string&) -> Result<Addrs> {
    fallback_calls++;
    return Addrs{IP("192.0.2.1"), IP("192.0.2.9")};
  };

  {
    SCOPED_TRACE("untrusted DNS: retried with the fallback's other address");
    refuse = {"192.0.2.1:443"};
    // The counter belongs to the whole process and other tests may have raised it, so only the
    // difference is compared.
    const int64_t before = GetCounters().fallback_dial_ok->Value();
    ConnResult c = Dialer(Fwd(), res)(Background(), "tcp", "h.example:443");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(fallback_calls, 1);
    EXPECT_EQ(calls.Recv(), "tcp 192.0.2.1:443");
    EXPECT_EQ(calls.Recv(), "tcp 192.0.2.9:443");  // the failed address is not tried again
    EXPECT_EQ(calls.Len(), 0u);
    EXPECT_EQ(GetCounters().fallback_dial_ok->Value() - before, 1);
  }
  {
    SCOPED_TRACE("trusted DNS: an address that failed had connected before");
    // One dialer serves both dials of this block, because past connections are remembered per
    // dialer. The block above built a fresh one, which had nothing to vouch for the address.
    netx::DialFunc dial = Dialer(Fwd(), res);
    refuse = {};
    ASSERT_TRUE(dial(Background(), "tcp", "h.example:443").ok());
    refuse = {"192.0.2.1:443"};
    ConnResult c = dial(Background(), "tcp", "h.example:443");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "dial tcp 192.0.2.1:443: connection refused");
    EXPECT_EQ(fallback_calls, 1);
  }
}

// Dials kMaxPastConnects + 1 = 1025 hosts, one more than the dialer remembers, so the record of
// host 0 is pushed out and that of host 1024 remains.
TEST_F(DialerTest, RemembersOnlyRecentConnections) {
  // Host i resolves to address i; each connects once. Then the oldest and
  // the newest address refuse: only the newest still vouches for DNS.
  std::vector<netip::Addr> addrs;
  netip::Addr a = IP("198.18.0.1");
  for (size_t i = 0; i <= kMaxPastConnects; i++, a = a.Next()) {
    addrs.push_back(a);
    sys->Answer("h" + std::to_string(i) + ".example", Addrs{a});
  }
  std::set<netip::Addr> down;
  // Does not report to `calls`, whose buffer of 64 is far smaller than the number of dials made
  // here.
  netx::DialFunc fwd = [&](const Context&, const std::string&, const std::string& address) -> ConnResult {
    if (down.contains(netip::MustParseAddrPort(address).addr())) return Error::New("refused");
    return netio::Pipe().first;
  };
  int fallback_calls = 0;
  res->LookupIPFallback = [&](const Context&, const std::string&) -> Result<Addrs> {
    fallback_calls++;
    // An empty answer keeps the dial failing; the test only needs to know whether the fallback was
    // asked.
    return Addrs{};
  };
  netx::DialFunc dial = Dialer(fwd, res);
  for (size_t i = 0; i < addrs.size(); i++) {
    ASSERT_TRUE(dial(Background(), "tcp", "h" + std::to_string(i) + ".example:80").ok());
  }
  down = {addrs.front(), addrs.back()};
  // The newest address is still remembered, so its failure is not blamed on DNS and the count
  // stays 0. The forgotten one below raises it to 1.
  EXPECT_FALSE(dial(Background(), "tcp", "h" + std::to_string(kMaxPastConnects) + ".example:80").ok());
  EXPECT_EQ(fallback_calls, 0);
  EXPECT_FALSE(dial(Background(), "tcp", "h0.example:80").ok());
  EXPECT_EQ(fallback_calls, 1);
}

TEST(DialerRealTest, RefusedIPv6LosesToAcceptingIPv4) {
  // Port 0 lets the system choose a free port. Only the IPv4 loopback is bound, so the dial to ::1
  // on that port is expected to fail and leave IPv4 to win.
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  const uint16_t port = (*ln)->LocalAddr().ip.port();

  auto res = std::make_shared<Resolver>();
  res->SingleHost = "both.test";
  res->SingleHostStaticResult = {IP("127.0.0.1"), IP("::1")};
  netx::DialFunc tcp = [](const Context& ctx, const std::string&, const std::string& address) -> ConnResult {
    return netio::DialTCP(ctx, netip::MustParseAddrPort(address));
  };
  ConnResult c = Dialer(tcp, res)(Background(), "tcp", "both.test:" + std::to_string(port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().ip, netip::AddrPort(IP("127.0.0.1"), port));
  Result<std::shared_ptr<netio::Conn>> peer = (*ln)->Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE((*c)->Write("hi").ok());
  uint8_t buf[2];
  // `ReadFull` returns an error value, so false here means that both bytes arrived.
  ASSERT_FALSE(netio::ReadFull(**peer, buf));
  EXPECT_EQ(std::string(buf, buf + 2), "hi");
}

}  // namespace
}  // namespace halvern::dnscache
