// The derived DNS configuration applied by the real DNS manager: mesh names
// and extra records answered through the node backend, a split route
// forwarded to dnsmasq.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/peer_lookup.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder_test_util.h"
#include "net/dnsmessage/message.h"
#include "platform/nstest/nstest.h"

namespace halvern::ipnlocal {
namespace {

using testing::TestNetMap;
using testing::TestNode;
namespace fwdtest = resolver::fwdtest;

// Keeps every OS configuration the manager sets.
class recordingOSConfigurator : public dns::OSConfigurator {
 public:
  Error Close() override { return Error(); }
  Result<dns::OSConfig> GetBaseConfig() override {
    dns::OSConfig base;
    // A fixed nameserver, so the base configuration does not depend on the machine running the
    // test.
    base.Nameservers = {netip::MustParseAddr("192.0.2.53")};
    return base;
  }
  Error SetDNS(const dns::OSConfig& cfg) override {
    MutexLock lock(mu_);
    set_.push_back(cfg);
    return Error();
  }
  // The test reads MatchDomains, which have a meaning only for an OS that can split DNS by domain.
  bool SupportsSplitDNS() override { return true; }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<dns::OSConfig> Set() {
    MutexLock lock(mu_);
    return set_;
  }

 private:
  Mutex mu_;
  std::vector<dns::OSConfig> set_ HV_GUARDED_BY(mu_);
};

// SetUp starts dnsmasq on a loopback port and joins a real manager to a node backend over one
// event bus. A test then calls apply to push a map through both, and ask to query the result.
class DNSConfigInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp here, leaving manager_ and nb_ null; TearDown still runs and
    // therefore checks manager_.
    if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup installs it)";
    const uint16_t port = nstest::FreeLoopbackPort();
    // Runs in the foreground (-k), so the Process handle stays tied to the server. The empty
    // configuration, --no-resolv and --no-hosts keep the machine's own DNS setup out, and any name
    // below split.test resolves to 192.0.2.7.
    Result<nstest::Process> p = nstest::Process::Start(
        {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
         "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file", "--address=/split.test/192.0.2.7"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    dnsmasq_ = std::move(*p);
    upstream_ = "127.0.0.1:" + std::to_string(port);

    tracker_ = health::NewTracker(bus_);
    auto dialer = std::make_shared<resolver::Dialer>(
        resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
    manager_ = dns::Manager::New(logger::Discard, os_, tracker_, dialer, nullptr, nullptr, bus_, "");
    nb_ = std::make_shared<nodeBackend>(Background(), logger::Discard, bus_);
    // The lambda captures this rather than the pointer, so lookups see the current nb_ and the
    // resolver does not keep the backend alive.
    manager_->Resolver()->SetZividEZUHosts(std::make_shared<zividEZUHosts>([this] { return nb_; }));
  }
  void TearDown() override {
    // The manager goes down first, while the backend it asks still exists; the backend is then
    // released before the bus it was built on closes.
    if (manager_) manager_->Down();
    nb_.reset();
    bus_->Close();
    if (manager_) tracker_.WaitShutdownForTest();
  }

  // The aaaa argument adds one capability and changes nothing else, so any difference in the
  // answers comes from it.
  std::shared_ptr<netmap::NetworkMap> meshMap(bool aaaa) {
    auto nm = TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}),
                         {TestNode(2, "beta.corp.example.net.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"})});
    nm->DNS.Proxied = true;
    nm->DNS.Routes = std::map<std::string, dns::ResolverList>{
        {"split.test", std::vector<wire::Ref<dnstype::Resolver>>{dnstype::Resolver{.Addr = upstream_}}}};
    // This name lies under neither the mesh suffix nor split.test, so the derivation has to give
    // it a local route of its own.
    nm->DNS.ExtraRecords = std::vector<corvcfg::DNSRecord>{{"printer.lan.example.", "", "192.0.2.40"}};
    if (aaaa) nm->AllCaps = set::Set<corvcfg::nodecap::Cap>::Of({corvcfg::nodecap::Cap("zividezu-aaaa")});
    return nm;
  }

  void apply(std::shared_ptr<netmap::NetworkMap> nm) {
    // Has to come first, since the backend derives the configuration from the map it stores.
    nb_->SetNetMap(std::move(nm));
    // With "darwin" the mesh names stay out of Hosts, so an answer for beta proves that the lookup
    // through the node backend works.
    std::optional<dns::Config> cfg = nb_->dnsConfigForNetmap(ipn::NewPrefs(), false, "darwin");
    ASSERT_TRUE(cfg.has_value());
    ASSERT_FALSE(manager_->Set(*cfg));
  }

  // The answer's addresses (or PTR names) as text; the forwarded query is
  // retried until dnsmasq has started listening.
  std::vector<std::string> ask(const std::string& name, dnsmessage::Type type) {
    std::vector<std::string> out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A continue in a do-while jumps to the condition, so each failed attempt still checks the
    // deadline and sleeps 20 ms before the next.
    do {
      Result<std::vector<uint8_t>> answer = manager_->Query(Background(), fwdtest::makeQuery(7, name, std::nullopt, type),
                                                            "udp", netip::MustParseAddrPort("127.0.0.1:5353"));
      if (!answer.ok()) continue;
      Result<dnsmessage::Message> m = dnsmessage::Message::Parse(*answer);
      // Any other response code is retried, so asking for a name that does not exist would use up
      // the 30 seconds and fail. A successful answer without records returns at once as an empty
      // list.
      if (!m.ok() || m->Header.RCode != dnsmessage::RCode::Success) continue;
      for (const auto& rr : m->Answers) {
        if (const auto* a = std::get_if<dnsmessage::AResource>(&rr.Body)) out.push_back(netip::Addr::From4(a->A).String());
        if (const auto* a = std::get_if<dnsmessage::AAAAResource>(&rr.Body)) out.push_back(netip::Addr::From16(a->AAAA).String());
        if (const auto* p = std::get_if<dnsmessage::PTRResource>(&rr.Body)) out.push_back(p->PTR);
      }
      return out;
    } while (std::chrono::steady_clock::now() < give_up &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
    ADD_FAILURE() << "no answer for " << name;
    return out;
  }

  // Members are destroyed in reverse order, so the backend and the manager go before the recorder,
  // the bus and dnsmasq.
  nstest::Process dnsmasq_;
  std::string upstream_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  health::Tracker tracker_;
  std::shared_ptr<recordingOSConfigurator> os_ = std::make_shared<recordingOSConfigurator>();
  std::shared_ptr<dns::Manager> manager_;
  std::shared_ptr<nodeBackend> nb_;
};

TEST_F(DNSConfigInteropTest, MeshNamesExtraRecordsAndSplitRoute) {
  apply(meshMap(false));
  using V = std::vector<std::string>;
  EXPECT_EQ(ask("beta.corp.example.net.", dnsmessage::Type::A), V{"100.64.0.2"});
  // Beta also has an IPv4 address, so its IPv6 one is withheld: the query succeeds with no
  // records.
  EXPECT_EQ(ask("beta.corp.example.net.", dnsmessage::Type::AAAA), V{});
  EXPECT_EQ(ask("2.0.64.100.in-addr.arpa.", dnsmessage::Type::PTR), V{"beta.corp.example.net."});
  EXPECT_EQ(ask("printer.lan.example.", dnsmessage::Type::A), V{"192.0.2.40"});
  EXPECT_EQ(ask("host.split.test.", dnsmessage::Type::A), V{"192.0.2.7"});

  // The OS sends the mesh zones, the split route and the extra record's
  // name to the in-network resolver.
  const auto set = os_->Set();
  // Guards the calls to back() below, which are undefined on an empty vector.
  ASSERT_FALSE(set.empty());
  const auto& match = set.back().MatchDomains;
  for (const char* d : {"corp.example.net.", "split.test.", "printer.lan.example.", "64.100.in-addr.arpa."}) {
    EXPECT_NE(std::find(match.begin(), match.end(), dnsname::FQDN(d)), match.end()) << d;
  }
  // The OS is pointed at the in-network resolver's address, not at dnsmasq, which is reached only
  // by forwarding.
  EXPECT_EQ(set.back().Nameservers.front(), netip::MustParseAddr("100.100.100.100"));

  // With "zividezu-aaaa" the peer's IPv6 address is published too.
  apply(meshMap(true));
  // The second map goes to the same manager, so this also shows that a new configuration replaces
  // the earlier one.
  EXPECT_EQ(ask("beta.corp.example.net.", dnsmessage::Type::AAAA), V{"fd7a:115c:a1e0::2"});
}

}  // namespace
}  // namespace halvern::ipnlocal
