#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "net/dns/dnstest/listener.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dns/startup.h"
#include "net/dnsmessage/message.h"
#include "net/netio/socket.h"
#include "runtime/runtimetest/footprint.h"

namespace halvern::dns {
namespace {

using resolver::fwdtest::Bytes;
using resolver::fwdtest::makeQuery;
using resolver::fwdtest::StubUpstream;
namespace fwdtest = resolver::fwdtest;

const netip::AddrPort kClient = netip::MustParseAddrPort("127.0.0.1:5353");

wire::Ref<dnstype::Resolver> res(std::string addr) { return dnstype::Resolver{.Addr = std::move(addr)}; }

// Log lines as they come, to wait for one without sleeping.
class LogLines {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view l) { lines_.TrySend(std::string(l)); });
  }
  // The next line containing `part`, skipping others; empty when none came
  // within the limit that only keeps a broken build from hanging.
  std::string Await(std::string_view part) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    std::string line;
    while (Select(Recv(lines_, &line), Recv(ctx.Done())) == 0) {
      if (line.find(part) != std::string::npos) break;
      line.clear();
    }
    cancel();
    return line;
  }

 private:
  Chan<std::string> lines_{4096};
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::make_shared<noopManager>()); }
  void start(std::shared_ptr<OSConfigurator> os) {
    bus_ = eventbus::Bus::New();
    tracker_ = health::NewTracker(bus_);
    auto dialer = std::make_shared<resolver::Dialer>(
        resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
    m_ = Manager::New(log_.Logf(), std::move(os), tracker_, dialer, nullptr, nullptr, bus_, "");
  }
  void TearDown() override {
    if (m_) m_->Down();
    m_.reset();
    bus_->Close();
    tracker_.WaitShutdownForTest();
  }
  Result<Bytes> query(const Bytes& q, const Context& ctx = Background()) { return m_->Query(ctx, q, "udp", kClient); }
  bool anyWarning() const {
    return tracker_.IsUnhealthy(OSConfigurationReadWarnable()) || tracker_.IsUnhealthy(EmptyBaseConfigWarnable()) ||
           tracker_.IsUnhealthy(osConfigurationSetWarnable());
  }

  LogLines log_;
  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
  std::shared_ptr<Manager> m_;
};

// What the no-op configurator's platform makes of each kind of config: the
// resolver's part and the OS part, as the manager logs them.
TEST_F(ManagerTest, CompileOutcomes) {
  const dnsname::FQDN zone("corv.net."), host("a.corv.net."), other("b.other.org.");
  auto hosts = [](std::initializer_list<dnsname::FQDN> names) {
    wire::Map<dnsname::FQDN, wire::List<netip::Addr>> m;
    m.emplace();
    for (const auto& n : names) (*m)[n].emplace().push_back(netip::MustParseAddr("100.64.0.1"));
    return m;
  };
  struct Case {
    std::string what;
    Config cfg;
    std::string resolverCfg, osCfg;
  };
  std::vector<Case> cases;
  {
    Config c;
    c.Routes.emplace()[zone];
    c.Hosts = hosts({host});
    cases.push_back({"local domain and hosts", c, "{Routes:{} Hosts:1 LocalDomains:[corv.net.]}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] MatchDomains:[corv.net.]}"});
  }
  {
    Config c;
    c.DefaultResolvers.emplace().push_back(res("8.8.8.8"));
    cases.push_back({"plain default resolver", c, "{Routes:{} Hosts:0 LocalDomains:[]}", "{Nameservers:[8.8.8.8] }"});
    c.Hosts = hosts({other});
    cases.push_back({"default resolver and an uncovered host", c, "{Routes:{.:[8.8.8.8]} Hosts:1 LocalDomains:[]}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] }"});
  }
  {
    Config c;
    c.Routes.emplace()[dnsname::FQDN("corp.example.")].emplace().push_back(res("10.0.0.53"));
    cases.push_back({"split only", c, "{Routes:{corp.example.:[10.0.0.53]} Hosts:0 LocalDomains:[]}",
                     "{Nameservers:[100.100.100.100 fd7a:115c:a1e0::53] MatchDomains:[corp.example.]}"});
  }
  {
    Config c;
    c.SearchDomains.emplace().push_back(zone);
    cases.push_back({"search domains only", c, "{Routes:{} Hosts:0 LocalDomains:[]}", "{SearchDomains:[corv.net.] }"});
    cases.push_back({"empty", Config{}, "{Routes:{} Hosts:0 LocalDomains:[]}", "{}"});
  }
  for (const Case& c : cases) {
    ASSERT_FALSE(m_->Set(c.cfg)) << c.what;
    EXPECT_EQ(log_.Await("Resolvercfg: "), "dns: Resolvercfg: " + c.resolverCfg) << c.what;
    EXPECT_EQ(log_.Await("OScfg: "), "dns: OScfg: " + c.osCfg) << c.what;
    EXPECT_FALSE(anyWarning()) << c.what;
  }
  Result<OSConfig> base = m_->GetBaseConfig();
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error().Message(), "getting OS base config is not supported");
}

// 256 queries in flight are the limit: the 257th is refused and counted, and
// once one ends another is taken.
TEST_F(ManagerTest, QueueLimit) {
  Mutex mu;
  std::set<std::string> seen;  // distinct questions the upstream got
  StubUpstream silent([&](const Bytes& q, bool) {
    Result<dnsmessage::Message> m = dnsmessage::Message::Parse(q);
    MutexLock l(mu);
    if (m.ok() && !m->Questions.empty()) seen.insert(m->Questions[0].Name);
    return Bytes{};
  });
  auto seenCount = [&] {
    MutexLock l(mu);
    return int(seen.size());
  };
  Config cfg;
  cfg.DefaultResolvers.emplace().push_back(res(silent.Addr()));
  cfg.Hosts.emplace()[dnsname::FQDN("a.corv.net.")].emplace().push_back(netip::MustParseAddr("100.64.0.1"));
  ASSERT_FALSE(m_->Set(cfg));
  // The queries stay in flight until cancelled, however slow the machine.
  m_->Resolver()->SetForwardLimitForTest(kHour);

  auto [ctx, cancel] = WithCancel(Background());
  auto [oneCtx, cancelOne] = WithCancel(ctx);
  std::vector<std::thread> inFlight;
  for (int i = 0; i < kMaxActiveQueries; i++) {
    inFlight.emplace_back([&, i, c = i == 0 ? oneCtx : ctx] {
      (void)query(makeQuery(i, "q" + std::to_string(i) + ".example."), c);
    });
  }
  // A question reaches the upstream only once its query is counted in
  // flight; the limit only keeps a broken build from hanging.
  const Time giveUp = Time::Now().Add(30 * kSecond);
  while (seenCount() < kMaxActiveQueries && Time::Now().Before(giveUp)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seenCount(), kMaxActiveQueries);

  const int64_t refused = metricDNSQueryErrorQueue().Value();
  Result<Bytes> full = query(makeQuery(1, "a.corv.net."));
  EXPECT_FALSE(full.ok());
  if (!full.ok()) {
    EXPECT_EQ(full.error().Message(), "request queue full");
  }
  EXPECT_EQ(metricDNSQueryErrorQueue().Value(), refused + 1);

  cancelOne();
  inFlight[0].join();
  EXPECT_TRUE(query(makeQuery(1, "a.corv.net.")).ok());
  cancel();
  for (size_t i = 1; i < inFlight.size(); i++) inFlight[i].join();
}

// One client asking one question after another over a single TCP
// connection, for as long as it likes: the session's threads and memory
// mappings stay flat (a thread left unjoined per query kept its stack mapped
// until the mappings ran out at about 32,000 queries).
TEST_F(ManagerTest, LongTCPSessionStaysFlat) {
  Config cfg;
  cfg.Hosts.emplace()[dnsname::FQDN("a.corv.net.")].emplace().push_back(netip::MustParseAddr("100.64.0.1"));
  ASSERT_FALSE(m_->Set(cfg));
  Result<std::unique_ptr<dnstest::LoopbackListener>> l = dnstest::LoopbackListener::Start(m_, 1);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  Result<std::shared_ptr<netio::Conn>> c =
      netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), (*l)->Port()));
  ASSERT_TRUE(c.ok()) << c.error().Message();

  constexpr int kQueries = 100000;
  constexpr int kSample = 10000;
  runtimetest::Footprint first;
  for (int i = 0; i < kQueries; i++) {
    const uint16_t id = uint16_t(i);
    Bytes q = makeQuery(id, "a.corv.net.");
    q.insert(q.begin(), {uint8_t(q.size() >> 8), uint8_t(q.size())});
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(q)).ok()) << "query " << i;
    uint8_t len[2];
    ASSERT_FALSE(netio::ReadFull(**c, len)) << "query " << i;
    Bytes answer(size_t{len[0]} << 8 | len[1]);
    ASSERT_FALSE(netio::ReadFull(**c, answer)) << "query " << i;
    if (i == 0) {
      Result<dnsmessage::Message> m = dnsmessage::Message::Parse(answer);
      ASSERT_TRUE(m.ok()) << m.error().Message();
      EXPECT_EQ(m->Header.ID, id);
      EXPECT_EQ(m->Answers.size(), 1u);
    }
    // The first sample is taken once the session's pool has warmed up.
    if ((i + 1) % kSample != 0) continue;
    const runtimetest::Footprint now = runtimetest::ReadFootprint();
    std::printf("after %6d queries: %s\n", i + 1, now.String().c_str());
    if (i + 1 == kSample) {
      first = now;
      continue;
    }
    // Loose bounds: one stack per query would add 20,000 mappings between
    // samples.
    ASSERT_LT(now.mappings - first.mappings, 500) << "after " << i + 1 << " queries";
    ASSERT_LT(now.threads - first.threads, 20) << "after " << i + 1 << " queries";
  }
  (*c)->Close();
}

TEST_F(ManagerTest, QueryAfterDown) {
  ASSERT_FALSE(m_->Down());
  Result<Bytes> out = query(makeQuery(1, std::string(resolver::kResolverName)));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "use of closed network connection");
}

TEST_F(ManagerTest, DownKeepsResolverWhenConfiguratorFails) {
  class failingClose : public OSConfigurator {
   public:
    Error Close() override { return Error::New("close failed"); }
    Result<OSConfig> GetBaseConfig() override { return OSConfig{}; }
    Error SetDNS(const OSConfig&) override { return Error(); }
    bool SupportsSplitDNS() override { return true; }
  };
  TearDown();
  start(std::make_shared<failingClose>());
  Error err = m_->Down();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "close failed");
  EXPECT_TRUE(m_->Resolver()->Query(Background(), makeQuery(1, std::string(resolver::kResolverName)), "udp", kClient).ok());
}

// A configurator whose base configuration has no resolvers until `ready`.
class emptyBaseFirst : public OSConfigurator {
 public:
  Error Close() override { return Error(); }
  Result<OSConfig> GetBaseConfig() override {
    if (!ready.load()) return ErrGetBaseConfigNoResolvers();
    OSConfig base;
    base.Nameservers = {netip::MustParseAddr("192.0.2.53")};
    base.SearchDomains = {dnsname::FQDN("lan.")};
    return base;
  }
  Error SetDNS(const OSConfig&) override { return Error(); }
  bool SupportsSplitDNS() override { return false; }
  std::atomic<bool> ready{false};
};

// Without OS resolvers a split config fails with the empty-base warning
// raised, stays stored, and is applied by the retry once resolvers appear.
TEST_F(ManagerTest, EmptyBaseConfigRetry) {
  auto os = std::make_shared<emptyBaseFirst>();
  TearDown();
  start(os);
  Config cfg;
  cfg.Routes.emplace()[dnsname::FQDN("corp.example.")].emplace().push_back(res("10.0.0.53"));
  Error err = m_->Set(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no upstream resolvers in OS base config");
  EXPECT_TRUE(tracker_.IsUnhealthy(EmptyBaseConfigWarnable()));
  os->ready = true;
  EXPECT_EQ(log_.Await("OS upstream resolvers"), "dns: OS upstream resolvers appeared; DNS configured");
  EXPECT_FALSE(tracker_.IsUnhealthy(EmptyBaseConfigWarnable()));
}

// Down ends a retry that is waiting for OS resolvers.
TEST_F(ManagerTest, DownStopsRetry) {
  TearDown();
  start(std::make_shared<emptyBaseFirst>());
  Config cfg;
  cfg.Routes.emplace()[dnsname::FQDN("corp.example.")].emplace().push_back(res("10.0.0.53"));
  ASSERT_TRUE(m_->Set(cfg));
  ASSERT_FALSE(m_->Down());
  m_.reset();  // joins the retry task
}

TEST_F(ManagerTest, TrampleReappliesConfig) {
  auto pub = eventbus::Publish<TrampleDNS>(bus_->Client("test"));
  pub->Publish(TrampleDNS{});
  EXPECT_EQ(log_.Await("trampled"), "dns: resolve.conf was trampled, but there is no DNS config");

  Config cfg;
  cfg.SearchDomains.emplace().push_back(dnsname::FQDN("corv.net."));
  ASSERT_FALSE(m_->Set(cfg));
  pub->Publish(TrampleDNS{});
  EXPECT_EQ(log_.Await("trampled"), "dns: resolve.conf was trampled, setting existing config again");
  EXPECT_EQ(log_.Await("OScfg: "), "dns: OScfg: {SearchDomains:[corv.net.] }");
}

}  // namespace
}  // namespace halvern::dns
