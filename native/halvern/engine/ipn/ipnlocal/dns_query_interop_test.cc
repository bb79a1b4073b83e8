// QueryDNS through the real DNS manager, with a split route forwarded to
// dnsmasq on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/message.h"
#include "platform/nstest/nstest.h"

namespace halvern::ipnlocal {
namespace {

// An OS side that reports a fixed base configuration.
class fixedBaseOS : public dns::OSConfigurator {
 public:
  Error Close() override { return Error(); }
  Result<dns::OSConfig> GetBaseConfig() override {
    dns::OSConfig base;
    base.Nameservers = {netip::MustParseAddr("192.0.2.53")};
    base.SearchDomains = {dnsname::FQDN("corp.example.")};
    return base;
  }
  Error SetDNS(const dns::OSConfig&) override { return Error(); }
  bool SupportsSplitDNS() override { return true; }
};

TEST(QueryDNSInterop, SplitRouteToDnsmasq) {
  if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
  const uint16_t port = nstest::FreeLoopbackPort();
  Result<nstest::Process> dnsmasq = nstest::Process::Start(
      {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
       "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file", "--address=/split.test/192.0.2.7"});
  ASSERT_TRUE(dnsmasq.ok()) << dnsmasq.error().Message();
  const std::string upstream = "127.0.0.1:" + std::to_string(port);

  testing::TestSystem s;
  health::Tracker tracker = s.sys->HealthTracker.Get();
  auto dialer = std::make_shared<resolver::Dialer>(
      resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
  auto manager =
      dns::Manager::New(logger::Discard, std::make_shared<fixedBaseOS>(), tracker, dialer, nullptr, nullptr, s.bus, "");
  s.sys->Set(manager);
  auto b = *s.NewBackend();

  dns::Config cfg;
  cfg.Routes.emplace()[dnsname::FQDN("split.test.")] =
      std::vector<std::optional<dnstype::Resolver>>{dnstype::Resolver{.Addr = upstream}};
  ASSERT_FALSE(manager->Set(cfg));

  // Retried until dnsmasq listens.
  Result<LocalBackend::DNSQueryResult> r = Errorf("not asked");
  std::vector<std::string> addrs;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    r = b->QueryDNS(Background(), "host.split.test", uint16_t(dnsmessage::Type::A));
    if (r.ok()) {
      Result<dnsmessage::Message> m = dnsmessage::Message::Parse(r->response);
      ASSERT_TRUE(m.ok()) << m.error().Message();
      if (m->Header.RCode == dnsmessage::RCode::Success && !m->Answers.empty()) {
        EXPECT_TRUE(m->Header.Response);
        for (const auto& rr : m->Answers) {
          if (const auto* a = std::get_if<dnsmessage::AResource>(&rr.Body)) {
            addrs.push_back(netip::Addr::From4(a->A).String());
          }
        }
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(addrs, std::vector<std::string>{"192.0.2.7"});
  ASSERT_EQ(r->resolvers.size(), 1u);
  EXPECT_EQ(r->resolvers[0].Addr, upstream);

  // A name that is not a DNS name fails with its step's log line.
  Result<LocalBackend::DNSQueryResult> bad = b->QueryDNS(Background(), "a..b", uint16_t(dnsmessage::Type::A));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(s.log->Count("DNSQuery: failed to parse FQDN \"a..b\""), 1);

  Result<LocalBackend::OSDNSConfig> os = b->GetDNSOSConfig();
  ASSERT_TRUE(os.ok()) << os.error().Message();
  EXPECT_EQ(os->Nameservers, std::vector<netip::Addr>{netip::MustParseAddr("192.0.2.53")});
  EXPECT_EQ(os->SearchDomains, std::vector<std::string>{"corp.example."});

  b->Shutdown();
  manager->Down();
}

}  // namespace
}  // namespace halvern::ipnlocal
