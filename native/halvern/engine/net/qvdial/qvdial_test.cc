#include "net/qvdial/qvdial.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::qvdial {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// The DNS answers of the fake system resolver, and what it was asked.
struct FakeDNS {
  std::map<std::string, std::vector<std::string>> answers;
  std::mutex mu;
  std::vector<std::string> asked;  // "ip_net host"

  LookupIPFunc Func() {
    return [this](const Context&, const std::string& ip_net, const std::string& host)
               -> Result<std::vector<netip::Addr>> {
      std::lock_guard lk(mu);
      asked.push_back(ip_net + " " + host);
      std::vector<netip::Addr> out;
      for (const auto& a : answers[host]) {
        auto ip = MustParseAddr(a);
        if ((ip_net == "ip4" && !ip.Is4()) || (ip_net == "ip6" && ip.Is4())) continue;
        out.push_back(ip);
      }
      return out;
    };
  }
};

int64_t Counter(std::string_view name) {
  return (*clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter))->Value();
}

// Waits without a time threshold of its own; ctest's limit ends a hang.
template <class F>
void WaitUntil(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_.answers = {
        {"two.test", {"192.0.2.1", "192.0.2.2"}},
        {"dual.test", {"2001:db8::1", "192.0.2.3"}},
        {"mapped.test", {"::ffff:192.0.2.4"}},
        {"empty.test", {}},
    };
    d_ = NewDialer();
  }
  void TearDown() override { d_->Close(); }

  // DNS from dns_; the mesh knows "peer1".
  std::shared_ptr<Dialer> NewDialer() {
    auto d = std::make_shared<Dialer>();
    d->SystemLookup = dns_.Func();
    d->SetResolveZividEZU([](const std::string& host, const std::string&) -> std::optional<netip::Addr> {
      if (host == "peer1") return MustParseAddr("100.64.0.5");
      return std::nullopt;
    });
    return d;
  }

  FakeDNS dns_;
  std::shared_ptr<Dialer> d_;
};

TEST_F(DialerTest, UserDialPlan) {
  enum Setup { kNoRoutes, kRoutes, kNetstack };
  struct Case {
    std::string name;
    Setup setup;
    std::string network, address;
    std::string want_addr;  // empty: want_err
    bool want_mesh = false;
    std::string want_err;
  };
  const Case cases[] = {
      {"mesh literal by route", kRoutes, "tcp", "100.64.1.2:22", "100.64.1.2:22", true, ""},
      {"mesh IPv6 literal by route", kRoutes, "tcp", "[fd7a:115c:a1e0::1]:22", "[fd7a:115c:a1e0::1]:22", true, ""},
      {"LAN by local route", kRoutes, "tcp", "192.168.1.10:80", "192.168.1.10:80", false, ""},
      {"no route matches", kRoutes, "tcp", "198.51.100.1:443", "198.51.100.1:443", false, ""},
      {"local route wins over mesh route", kRoutes, "tcp", "100.100.5.5:53", "100.100.5.5:53", false, ""},
      {"no table, mesh address", kNoRoutes, "tcp", "100.64.1.2:22", "100.64.1.2:22", false, ""},
      {"userspace stack hook", kNetstack, "tcp", "198.51.100.1:443", "198.51.100.1:443", true, ""},
      {"mesh name", kRoutes, "tcp", "peer1:80", "100.64.0.5:80", true, ""},
      {"mesh name, case and one dot", kRoutes, "tcp", "PeEr1.:80", "100.64.0.5:80", true, ""},
      {"DNS, first answer", kRoutes, "tcp", "two.test:80", "192.0.2.1:80", false, ""},
      {"tcp6 asks IPv6 only", kNoRoutes, "tcp6", "dual.test:80", "[2001:db8::1]:80", false, ""},
      {"tcp4 asks IPv4 only", kNoRoutes, "tcp4", "dual.test:80", "192.0.2.3:80", false, ""},
      {"mapped answer is IPv4", kNoRoutes, "tcp", "mapped.test:80", "192.0.2.4:80", false, ""},
      {"named port", kRoutes, "tcp", "two.test:http", "", false, "invalid port in address \"two.test:http\""},
      {"port too big", kRoutes, "tcp", "1.2.3.4:65536", "", false, "invalid port in address \"1.2.3.4:65536\""},
      {"no answers", kRoutes, "udp", "empty.test:53", "", false, "DNS lookup returned no results for \"empty.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDialer();
    if (c.setup == kRoutes) {
      d->SetRoutes({MustParsePrefix("100.64.0.0/10"), MustParsePrefix("fd7a:115c:a1e0::/48")},
                   {MustParsePrefix("192.168.1.0/24"), MustParsePrefix("100.100.0.0/16")});
    }
    if (c.setup == kNetstack) d->UseNetstackForIP = [](const netip::Addr&) { return true; };
    auto plan = d->UserDialPlan(Background(), c.network, c.address);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->addr.String(), c.want_addr);
    EXPECT_EQ(plan->through_mesh, c.want_mesh);
  }
  // Mesh names and literals never reach DNS; tcp4 and tcp6 narrow the query.
  EXPECT_EQ(dns_.asked, (std::vector<std::string>{"ip two.test", "ip6 dual.test", "ip4 dual.test", "ip mapped.test",
                                                  "ip empty.test"}));
}

TEST_F(DialerTest, ClearingRoutesFallsBackToPlainDial) {
  d_->SetRoutes({MustParsePrefix("100.64.0.0/10")}, {});
  EXPECT_TRUE(d_->UserDialPlan(Background(), "tcp", "100.64.1.2:22")->through_mesh);
  d_->SetRoutes({}, {});
  EXPECT_FALSE(d_->UserDialPlan(Background(), "tcp", "100.64.1.2:22")->through_mesh);
}

// Records the userspace-stack dials; the first address refuses.
struct FakeNetstack {
  std::mutex mu;
  std::vector<std::string> dialed;
  NetstackDialFunc Dial(std::string kind, std::string refuse) {
    return [this, kind, refuse](const Context&, const netip::AddrPort& a) -> Result<std::shared_ptr<netio::Conn>> {
      std::lock_guard lk(mu);
      dialed.push_back(kind + " " + a.String());
      if (a.String() == refuse) return Error::New("refused");
      return netio::Pipe().first;
    };
  }
};

TEST_F(DialerTest, UserDialRacesTCPButDialsUDPOnce) {
  FakeNetstack ns;
  d_->UseNetstackForIP = [](const netip::Addr&) { return true; };
  d_->NetstackDialTCP = ns.Dial("tcp", "192.0.2.1:80");
  d_->NetstackDialUDP = ns.Dial("udp", "");

  // The first address refuses, so the race goes on to the second at once.
  ASSERT_TRUE(d_->UserDial(Background(), "tcp", "two.test:80").ok());
  ASSERT_TRUE(d_->UserDial(Background(), "udp", "two.test:80").ok());
  EXPECT_EQ(ns.dialed, (std::vector<std::string>{"tcp 192.0.2.1:80", "tcp 192.0.2.2:80", "udp 192.0.2.1:80"}));
}

TEST_F(DialerTest, UserspaceStackWithoutHooks) {
  d_->UseNetstackForIP = [](const netip::Addr&) { return true; };
  d_->NetstackDialTCP = FakeNetstack().Dial("tcp", "");
  auto c = d_->UserDial(Background(), "tcp", "100.64.0.1:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "Dialer not initialized correctly");
}

TEST_F(DialerTest, PeerAPIDialRefusesNames) {
  auto req = *httpclient::NewRequest(Background(), "GET", "http://peer.test:8080/x");
  auto res = d_->PeerAPIHTTPClient()->RoundTrip(std::move(req));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("peerAPI dial requires ip:port, not name resolution: "), std::string::npos)
      << res.error().Message();
}

TEST_F(DialerTest, SystemDialNeedsMonitorAndFailsAfterClose) {
  auto r = d_->SystemDial(Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "SystemDial requires a netmon.Monitor; call SetNetMon first");

  d_->SetNetMon(netmon::Monitor::NewStatic());
  d_->Close();
  r = d_->SystemDial(Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), netio::ErrClosed()));
}

// An OS side that reports nothing until closed.
class QuietOSMonitor final : public netmon::OSMonitor {
 public:
  Error Close() override {
    std::call_once(once_, [this] { closed_.Close(); });
    return Error();
  }
  Result<netmon::OSMessage> Receive() override {
    closed_.Recv();
    return Error::New("closed");
  }

 private:
  DoneChan closed_{0};
  std::once_flag once_;
};

// Without a bus, changes arrive through the monitor's callback.
TEST_F(DialerTest, MonitorCallbackCarriesLinkChanges) {
  auto bus = eventbus::Bus::New();
  netmon::MonitorOptions opts;
  opts.open_os_monitor = [](logger::Logf) -> Result<std::unique_ptr<netmon::OSMonitor>> {
    return std::unique_ptr<netmon::OSMonitor>(std::make_unique<QuietOSMonitor>());
  };
  opts.get_state = []() -> Result<netmon::StatePtr> { return netmon::StatePtr(std::make_shared<netmon::State>()); };
  auto mon = *netmon::Monitor::New(bus, logger::Discard, opts);
  mon->Start();
  d_->SetNetMon(mon);
  EXPECT_EQ(d_->NetMon(), mon);

  const int64_t no_route = Counter("qvdial_changedelta_no_default_route");
  mon->InjectEvent();  // published although nothing changed: still no default route
  WaitUntil([&] { return Counter("qvdial_changedelta_no_default_route") != no_route; });
  d_->Close();
  EXPECT_TRUE(mon->Close().ok());
  bus->Close();
}

netmon::StatePtr State(std::string default_if, std::vector<std::string> ips) {
  auto s = std::make_shared<netmon::State>();
  s->DefaultRouteInterface = default_if;
  for (const auto& ip : ips) s->InterfaceIPs["eth0"].push_back(MustParsePrefix(ip));
  return s;
}

netmon::ChangeDelta Delta(netmon::StatePtr old_state, netmon::StatePtr new_state) {
  return *netmon::NewChangeDelta(std::move(old_state), std::move(new_state), Duration(0), false);
}

// Tracked system connections over loopback, closed by link changes that
// the bus delivers.
TEST_F(DialerTest, LinkChangesCloseTrackedTCPOnly) {
  auto bus = eventbus::Bus::New();
  d_->SetNetMon(netmon::Monitor::NewStatic());
  d_->SetBus(bus);
  auto pub = eventbus::Publish<netmon::ChangeDelta>(bus->Client("test"));
  // Local routes send loopback through SystemDial.
  d_->SetRoutes({}, {MustParsePrefix("127.0.0.0/8")});

  auto ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  const std::string addr = ln->LocalAddr().ip.String();
  auto c1 = d_->UserDial(Background(), "tcp", addr);
  ASSERT_TRUE(c1.ok()) << c1.error().Message();
  auto s1 = *ln->Accept();
  auto c2 = d_->UserDial(Background(), "tcp", addr);
  ASSERT_TRUE(c2.ok());
  auto s2 = *ln->Accept();
  auto udp_ln = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  auto u = d_->UserDial(Background(), "udp", udp_ln->LocalAddr().ip.String());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Closing one itself forgets it; closing it again is harmless.
  auto c3 = *d_->UserDial(Background(), "tcp", addr);
  auto s3 = *ln->Accept();
  EXPECT_TRUE(c3->Close().ok());
  EXPECT_TRUE(c3->Close().ok());

  const int64_t closes = Counter("qvdial_linkchange_closes");
  const int64_t no_route = Counter("qvdial_changedelta_no_default_route");
  auto base = State("eth0", {"10.0.0.2/24"});
  pub->Publish(Delta(nullptr, base));                                      // initial state
  pub->Publish(Delta(base, State("eth0", {"10.0.0.2/24", "10.0.0.3/24"})));  // an added address
  // No default route, but the initial state: counted, closes nothing.
  pub->Publish(Delta(nullptr, State("", {})));
  WaitUntil([&] { return Counter("qvdial_changedelta_no_default_route") == no_route + 1; });
  EXPECT_EQ(Counter("qvdial_linkchange_closes"), closes);
  uint8_t b[1];
  ASSERT_TRUE((*c1)->Write(std::string_view("x")).ok());
  ASSERT_TRUE(s1->Read(b).ok());

  pub->Publish(Delta(base, State("wlan0", {"10.0.0.2/24"})));  // default interface moved
  EXPECT_TRUE(Is(s1->Read(b).error(), netio::ErrEOF()));
  EXPECT_TRUE(Is(s2->Read(b).error(), netio::ErrEOF()));
  WaitUntil([&] { return Counter("qvdial_linkchange_closes") != closes; });
  EXPECT_EQ(Counter("qvdial_linkchange_closes"), closes + 1);
  // UDP stays.
  ASSERT_TRUE((*u)->Write(std::string_view("u")).ok());
  netip::AddrPort from;
  EXPECT_EQ(*udp_ln->ReadFrom(b, &from), 1u);
  EXPECT_EQ(from, (*u)->LocalAddr().ip);
  // Already closed by the change: closing succeeds and does nothing more.
  EXPECT_TRUE((*c1)->Close().ok());
  d_->Close();
  bus->Close();
}

}  // namespace
}  // namespace halvern::qvdial
