// The app connector against a real bus: responses built with dnsmessage and
// responses dnsmasq gave dig (testdata/*.bin, see capture_fixtures.py).
#include "appc/appc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/dnsmessage/message.h"
#include "qvtime/fake_clock.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::appc {
namespace {

namespace fs = std::filesystem;
using netip::MustParsePrefix;

// Searches upwards from the working directory, so the tests find their data from any directory
// below the source root. A missing file fails the test and yields empty bytes instead of throwing.
std::vector<uint8_t> appcFixture(const std::string& name) {
  const fs::path rel = fs::path("native/halvern/engine/appc/testdata") / name;
  for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / rel)) {
      std::ifstream in(p / rel, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // The root directory is its own parent; without this check the loop would never end there.
    if (p == p.parent_path()) break;
  }
  ADD_FAILURE() << "fixture not found: " << name;
  return {};
}

dnsmessage::Resource appcA(const std::string& name, std::array<uint8_t, 4> a,
                           dnsmessage::Class cls = dnsmessage::Class::INET) {
  return {dnsmessage::ResourceHeader{.Name = name, .Type = dnsmessage::Type::A, .Class = cls, .TTL = 60},
          dnsmessage::AResource{a}};
}
dnsmessage::Resource appcCNAME(const std::string& name, const std::string& target) {
  return {dnsmessage::ResourceHeader{.Name = name, .Type = dnsmessage::Type::CNAME, .TTL = 60},
          dnsmessage::CNAMEResource{target}};
}

// The question is fixed and need not match the answers, because ObserveDNSResponse skips the
// question section.
std::vector<uint8_t> appcResponse(std::vector<dnsmessage::Resource> answers) {
  dnsmessage::Message m;
  m.Header.Response = true;
  m.Questions.push_back({.Name = "q.example.", .Type = dnsmessage::Type::A, .Class = dnsmessage::Class::INET});
  m.Answers = std::move(answers);
  auto b = m.Build(true);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::vector<uint8_t>{};
}

// Polls for results that arrive through the bus. Draining the connector's queue shows that an
// event was published, not that the subscriber has stored it. The long limit matters only on
// failure, since a true predicate returns at once.
bool appcWaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records advertiser calls; while held, AdvertiseRoute blocks the queue.
class recordingAdvertiser final : public RouteAdvertiser {
 public:
  Error AdvertiseRoute(std::vector<netip::Prefix> routes) override {
    std::unique_lock l(mu_);
    // Counted before the wait, so waitEntered can return while this call is still blocked.
    ++entered_;
    cv_.notify_all();
    // Waiting releases mu_, which lets hold, release and the getters run from the test thread. The
    // routes are stored only after the wait, so a held call is not yet visible in advertised().
    cv_.wait(l, [&] { return !held_; });
    advertised_.push_back(std::move(routes));
    return Error();
  }
  Error UnadvertiseRoute(std::vector<netip::Prefix> routes) override {
    std::lock_guard l(mu_);
    unadvertised_.push_back(std::move(routes));
    return Error();
  }
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    // Two kinds of waiters share cv_, those for held_ and those for entered_, so all are woken and
    // each checks its own condition.
    cv_.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  std::vector<std::vector<netip::Prefix>> advertised() {
    std::lock_guard l(mu_);
    return advertised_;
  }
  std::vector<std::vector<netip::Prefix>> unadvertised() {
    std::lock_guard l(mu_);
    return unadvertised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::vector<netip::Prefix>> advertised_, unadvertised_;
};

// Runs a connector on a real bus and collects what it publishes and logs. Events and log lines can
// arrive on other threads, so mu_ guards the three lists and the getters return copies or sizes. A
// test calls make, then configure, then feeds responses, and calls drain before looking at the
// connector's state.
class AppConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = eventbus::Bus::New();
    sub_ = bus_->Client("test");
    eventbus::SubscribeFunc<appctype::RouteUpdate>(sub_, [this](const appctype::RouteUpdate& u) {
      std::lock_guard l(mu_);
      updates_.push_back(u);
    });
    // This subscription also matters to the rate tests: storeRoutesLocked counts a write only
    // while something subscribes to RouteInfo.
    eventbus::SubscribeFunc<appctype::RouteInfo>(sub_, [this](const appctype::RouteInfo& ri) {
      std::lock_guard l(mu_);
      infos_.push_back(ri);
    });
  }
  void TearDown() override {
    // The connector goes before the bus it publishes on. It may be null when a test never called
    // make, and a test may already have closed it.
    if (c_) c_->Close();
    c_.reset();
    bus_->Close();
  }

  void make(bool stored, std::shared_ptr<RouteAdvertiser> adv = nullptr,
            std::shared_ptr<qvtime::Clock> clock = nullptr) {
    // The logger writes into this fixture, so the connector must not outlive it; TearDown drops c_
    // for that reason.
    c_ = AppConnector::NewAppConnector(Options{.logf = logger::FromLines([this](std::string_view line) {
                                                 std::lock_guard l(mu_);
                                                 logs_.emplace_back(line);
                                               }),
                                               .eventBus = bus_,
                                               .routeAdvertiser = std::move(adv),
                                               .hasStoredRoutes = stored,
                                               .clock = std::move(clock)});
  }
  void configure(std::vector<std::string> domains, std::vector<netip::Prefix> routes = {}) {
    c_->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
    drain();
  }
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the wait succeeded.
  void drain() { ASSERT_FALSE(c_->Wait(Background())); }
  size_t nUpdates() {
    std::lock_guard l(mu_);
    return updates_.size();
  }
  size_t nInfos() {
    std::lock_guard l(mu_);
    return infos_.size();
  }
  std::vector<appctype::RouteUpdate> updates() {
    std::lock_guard l(mu_);
    return updates_;
  }
  std::vector<std::string> logs() {
    std::lock_guard l(mu_);
    return logs_;
  }
  // Flattens the events in order of arrival and keeps duplicates, so a test can look for one
  // prefix without knowing which event carried it.
  std::vector<netip::Prefix> allAdvertised() {
    std::vector<netip::Prefix> out;
    for (const auto& u : updates()) {
      if (u.Advertise) out.insert(out.end(), u.Advertise->begin(), u.Advertise->end());
    }
    return out;
  }

  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> sub_;
  std::shared_ptr<AppConnector> c_;
  std::mutex mu_;
  std::vector<appctype::RouteUpdate> updates_;
  std::vector<appctype::RouteInfo> infos_;
  std::vector<std::string> logs_;
};

TEST_F(AppConnectorTest, WildcardsRouteNamesBelowTheirDomainOnly) {
  make(false);
  // The entry "*." leaves an empty wildcard suffix; other.test staying unrouted below shows that
  // it does not match every name.
  configure({"*.Example.COM", "*.", "Exact.Test"});
  struct Case {
    std::string name;
    bool routed;
  } cases[] = {
      {"a.example.com.", true},   {"b.c.example.com.", true}, {"example.com.", false},
      {"EXACT.test.", true},      {"other.test.", false},     {"a.exact.test.", false},
  };
  uint8_t last = 1;
  for (const Case& tc : cases) {
    ASSERT_FALSE(c_->ObserveDNSResponse(appcResponse({appcA(tc.name, {198, 51, 100, last++})})));
  }
  drain();
  const auto routes = c_->DomainRoutes();
  for (const Case& tc : cases) {
    std::string key = ascii::Lower(tc.name);
    // The connector stores names in lowercase without the final dot, so the expected key is built
    // the same way.
    key.pop_back();
    EXPECT_EQ(routes.contains(key), tc.routed) << tc.name;
  }
  // These are a.example.com and b.c.example.com, added by the wildcard, plus exact.test from the
  // configuration. The wildcard's own domain has no entry.
  EXPECT_EQ(routes.size(), 3u);

  // An alias of a name below the wildcard is recorded under the name asked.
  ASSERT_FALSE(c_->ObserveDNSResponse(
      appcResponse({appcCNAME("w.example.com.", "edge.cdn.test."), appcA("edge.cdn.test.", {198, 51, 100, 99})})));
  drain();
  // The address belongs to edge.cdn.test, which is not configured; the walk back along the alias
  // finds w.example.com, which the wildcard covers.
  EXPECT_EQ(c_->DomainRoutes()["w.example.com"], std::vector<netip::Addr>{netip::MustParseAddr("198.51.100.99")});
}

TEST_F(AppConnectorTest, CNAMEChainsFromDnsmasqRecordTheOwnerAddress) {
  struct Case {
    std::string fixture, domain;
    netip::Addr addr;
    int bits;
  } cases[] = {
      {"cname_chain_a.bin", "www.app.test", netip::MustParseAddr("192.0.2.10"), 32},
      {"cname_aaaa.bin", "v6.app.test", netip::MustParseAddr("2001:db8::10"), 128},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    auto adv = std::make_shared<recordingAdvertiser>();
    make(false, adv);
    // The empty route list equals the connector's initial one, so updateRoutes returns early and
    // the advertiser sees just the learned address.
    configure({tc.domain});
    ASSERT_FALSE(c_->ObserveDNSResponse(appcFixture(tc.fixture)));
    drain();
    EXPECT_EQ(c_->DomainRoutes()[tc.domain], std::vector<netip::Addr>{tc.addr});
    const netip::Prefix want(tc.addr, tc.bits);
    // The advertiser is called from the queue and is done after drain, but the bus event has to be
    // waited for.
    ASSERT_TRUE(appcWaitFor([&] {
      auto a = allAdvertised();
      return std::find(a.begin(), a.end(), want) != a.end();
    }));
    EXPECT_EQ(adv->advertised().back(), std::vector<netip::Prefix>{want});
    c_->Close();
  }
}

TEST_F(AppConnectorTest, AddressInsideAFixedRouteIsRecordedNotAdvertised) {
  auto adv = std::make_shared<recordingAdvertiser>();
  make(false, adv);
  configure({"www.app.test"}, {MustParsePrefix("192.0.2.0/24")});
  ASSERT_FALSE(c_->ObserveDNSResponse(appcFixture("cname_chain_a.bin")));
  drain();
  EXPECT_EQ(c_->DomainRoutes()["www.app.test"], std::vector<netip::Addr>{netip::MustParseAddr("192.0.2.10")});
  // Only the fixed route itself was ever advertised.
  EXPECT_EQ(adv->advertised(), (std::vector<std::vector<netip::Prefix>>{{MustParsePrefix("192.0.2.0/24")}}));
}

TEST_F(AppConnectorTest, SameAddressTwiceBeforeTheQueueRunsIsAdvertisedTwiceRecordedOnce) {
  auto adv = std::make_shared<recordingAdvertiser>();
  make(false, adv);
  configure({"a.test", "b.test"});
  // With the advertiser held, the job for b.test blocks the queue, and the two responses for
  // a.test are both examined before either of their jobs can run.
  adv->hold();
  ASSERT_FALSE(c_->ObserveDNSResponse(appcResponse({appcA("b.test.", {203, 0, 113, 9})})));
  adv->waitEntered(1);  // the queue is now busy
  const auto resp = appcResponse({appcA("a.test.", {203, 0, 113, 1})});
  ASSERT_FALSE(c_->ObserveDNSResponse(resp));
  // The address is still unknown at this point because recording happens in the blocked queue, so
  // this response queues a second job.
  ASSERT_FALSE(c_->ObserveDNSResponse(resp));
  // The release has to come before drain, which would otherwise wait for a job that cannot finish.
  adv->release();
  drain();
  const auto want = MustParsePrefix("203.0.113.1/32");
  const auto calls = adv->advertised();
  // Both jobs advertise, giving two calls. The second then finds the address already recorded,
  // which leaves a single entry in the list.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::vector<netip::Prefix>{want}), 2);
  EXPECT_EQ(c_->DomainRoutes()["a.test"], std::vector<netip::Addr>{netip::MustParseAddr("203.0.113.1")});
}

TEST_F(AppConnectorTest, SkipsRootOwnersOtherTypesAndClasses) {
  make(false);
  // All four names are configured, so an empty list below means that the record was skipped, not
  // that the name was unknown.
  configure({"app.test", "txt.app.test", "chaos.test", "after.test"});
  for (const char* f : {"txt.bin", "mx.bin"}) {
    ASSERT_FALSE(c_->ObserveDNSResponse(appcFixture(f))) << f;
  }
  ASSERT_FALSE(c_->ObserveDNSResponse(appcResponse({
      appcA(".", {192, 0, 2, 1}),
      appcA("chaos.test.", {192, 0, 2, 2}, dnsmessage::Class::CHAOS),
      appcA("after.test.", {192, 0, 2, 3}),
  })));
  drain();
  auto routes = c_->DomainRoutes();
  EXPECT_TRUE(routes["app.test"].empty());
  EXPECT_TRUE(routes["txt.app.test"].empty());
  EXPECT_TRUE(routes["chaos.test"].empty());
  EXPECT_EQ(routes["after.test"], std::vector<netip::Addr>{netip::MustParseAddr("192.0.2.3")});
}

TEST_F(AppConnectorTest, MalformedResponseIsAnErrorAndLearnsNothing) {
  make(false);
  configure({"a.test"});
  auto bytes = appcResponse({appcA("a.test.", {192, 0, 2, 1}), appcA("a.test.", {192, 0, 2, 2})});
  // The message ends with the four address bytes of the second record, so this cuts that address
  // in half. The first record is still whole, yet it must not be learned either.
  bytes.resize(bytes.size() - 2);
  EXPECT_TRUE(c_->ObserveDNSResponse(bytes));
  drain();
  EXPECT_TRUE(c_->DomainRoutes()["a.test"].empty());
}

TEST_F(AppConnectorTest, UpdateRoutesPublishesOnlyForAnotherList) {
  make(false);
  const auto r1 = MustParsePrefix("10.0.0.0/8"), r2 = MustParsePrefix("192.0.2.0/24");
  configure({}, {r1, r2});
  ASSERT_TRUE(appcWaitFor([&] { return nUpdates() == 1; }));
  // The same list: nothing; ClearRoutes' queued publication marks the end.
  configure({}, {r1, r2});
  const size_t infos = nInfos();
  // ClearRoutes publishes a RouteInfo and no RouteUpdate, so it can mark the end without
  // disturbing the update count.
  c_->ClearRoutes();
  ASSERT_TRUE(appcWaitFor([&] { return nInfos() > infos; }));
  EXPECT_EQ(nUpdates(), 1u);
  // After the clear, put the list back, then reorder it.
  configure({}, {r1, r2});
  // The clear emptied the fixed routes, so putting the list back is the second update. Reordering
  // is the third, since the lists are compared element by element.
  configure({}, {r2, r1});
  ASSERT_TRUE(appcWaitFor([&] { return nUpdates() == 3; }));
  EXPECT_EQ(*updates().back().Advertise, (std::vector<netip::Prefix>{r2, r1}));
}

TEST_F(AppConnectorTest, DroppedDomainIsWithdrawnOnlyWithStoredRoutes) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    {
      std::lock_guard l(mu_);
      // Both rounds use the same fixture, so updates left from the first would otherwise be seen
      // in the second.
      updates_.clear();
    }
    auto adv = std::make_shared<recordingAdvertiser>();
    make(stored, adv);
    configure({"a.test", "keep.test"});
    ASSERT_FALSE(c_->ObserveDNSResponse(appcResponse({appcA("a.test.", {192, 0, 2, 7})})));
    drain();
    configure({"keep.test"});
    const std::vector<netip::Prefix> want = {MustParsePrefix("192.0.2.7/32")};
    if (stored) {
      ASSERT_TRUE(appcWaitFor([&] {
        for (const auto& u : updates()) {
          if (u.Unadvertise && *u.Unadvertise == want) return true;
        }
        return false;
      }));
      EXPECT_EQ(adv->unadvertised().back(), want);
    } else {
      // The absence of an event cannot be waited for. The state published by ClearRoutes comes
      // after anything the drop would have published, so its arrival ends the wait.
      const size_t before = nInfos();
      c_->ClearRoutes();
      ASSERT_TRUE(appcWaitFor([&] { return nInfos() > before; }));
      for (const auto& u : updates()) EXPECT_FALSE(u.Unadvertise && !u.Unadvertise->empty());
      for (const auto& u : adv->unadvertised()) EXPECT_TRUE(u.empty());
    }
    EXPECT_FALSE(c_->DomainRoutes().contains("a.test"));
    c_->Close();
  }
}

// Returns zero for an unknown name as well. The route-store counters are created on the first
// report, so reading one before that is normal. They are shared by the whole process, so tests
// compare differences.
int64_t appcMetric(const std::string& name) {
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

TEST_F(AppConnectorTest, WriteRatePerMinuteOnFakeClock) {
  auto clock = qvtime::FakeClock::New();
  make(false, nullptr, clock);
  const Time start = clock->Now();
  c_->ClearRoutes();
  // 61 seconds is just over the interval. The next write closes the first period with a count of 1
  // and is itself counted in the new one.
  clock->Advance(std::chrono::seconds(61));
  c_->ClearRoutes();
  const std::string want = Sprintf("appc: routeInfo write rate: 1 in minute starting at %v (0 routes)", start);
  // The report is logged inside ClearRoutes itself, so there is nothing to wait for.
  const auto l = logs();
  EXPECT_NE(std::find(l.begin(), l.end(), want), l.end());

  // 7 writes in the minute that began at start+60s, reported by the next.
  const int64_t b10 = appcMetric("appc_store_routes_rate_10");
  // Six writes here plus the one that opened the period make 7, which falls into bucket 10.
  for (int i = 0; i < 6; ++i) c_->ClearRoutes();
  // The clock is now at start+122s, 62 seconds after the period start at start+60s, so the next
  // write reports that period.
  clock->Advance(std::chrono::seconds(61));
  c_->ClearRoutes();
  EXPECT_EQ(appcMetric("appc_store_routes_rate_10"), b10 + 1);
  const std::string aligned =
      Sprintf("appc: routeInfo write rate: 7 in minute starting at %v (0 routes)", start.Add(std::chrono::seconds(60)));
  const auto l2 = logs();
  EXPECT_NE(std::find(l2.begin(), l2.end(), aligned), l2.end());
}

TEST(AppcRateLoggerTest, ThousandAndOneWritesCountAsOver) {
  auto clock = qvtime::FakeClock::New();
  rateLogger rl([clock] { return clock->Now(); }, std::chrono::minutes(1),
                [](int64_t c, Time, int64_t routes) { metricStoreRoutes(c, routes); });
  const int64_t over = appcMetric("appc_store_routes_rate_over");
  const int64_t r1000 = appcMetric("appc_store_routes_rate_1000");
  const int64_t routes10 = appcMetric("appc_store_routes_n_routes_10");
  // The fake clock stands still during the loop, so all 1001 writes fall into one period. That is
  // one more than the largest bucket.
  for (int i = 0; i < 1001; ++i) rl.update(7);
  clock->Advance(std::chrono::seconds(61));
  // This write triggers the report. Its route count of 7 goes to the bucket for 10, and the rate
  // goes to "over", leaving the counter for 1000 unchanged.
  rl.update(7);
  EXPECT_EQ(appcMetric("appc_store_routes_rate_over"), over + 1);
  EXPECT_EQ(appcMetric("appc_store_routes_rate_1000"), r1000);
  EXPECT_EQ(appcMetric("appc_store_routes_n_routes_10"), routes10 + 1);
}

TEST_F(AppConnectorTest, CloseOfAbsentConnectorAndClearRoutesPublishesEmptyState) {
  Close(nullptr);
  make(false);
  configure({"a.test", "*.w.test"}, {MustParsePrefix("10.0.0.0/8")});
  ASSERT_FALSE(c_->ClearRoutes());
  // The configuration has already published a state with Control set, so the predicate looks at
  // the latest one and waits for the state after the clear.
  ASSERT_TRUE(appcWaitFor([&] {
    std::lock_guard l(mu_);
    return !infos_.empty() && !infos_.back().Control && infos_.back().Domains.empty() && !infos_.back().Wildcards;
  }));
  EXPECT_TRUE(c_->DomainRoutes().empty());
  for (const auto& u : updates()) EXPECT_FALSE(u.Unadvertise && !u.Unadvertise->empty());
}

TEST(AppcDNSRoutesTest, MapsDomainsToTheAppResolver) {
  corvcfg::Node n;
  wire::List<corvcfg::RawMessage> values = std::vector<corvcfg::RawMessage>{
      corvcfg::RawMessage(R"({"name":"one","domains":["*.Example.com","a.test"]})"),
      corvcfg::RawMessage(R"({"name":"two","domains":["A.test"]})"),
  };
  n.CapMap = corvcfg::NodeCapMap{{AppConnectorsCap(), values}};
  const corvcfg::NodeView self(std::move(n));
  // The capability values are present in the node, but the hasCap function decides first.
  EXPECT_FALSE(AppDNSRoutes([](const auto&) { return false; }, self));
  auto r = AppDNSRoutes([](const auto&) { return true; }, self);
  ASSERT_TRUE(r);
  // Three configured names give two keys: "a.test" and "A.test" are the same name in lowercase,
  // and the later app takes it, as the last check shows.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*(*r)["example.com"])[0]->Addr, "corvane-app:one");
  EXPECT_TRUE((*(*r)["example.com"])[0]->UseWithExitNode);
  EXPECT_EQ((*(*r)["a.test"])[0]->Addr, "corvane-app:two");
}

}  // namespace
}  // namespace halvern::appc
