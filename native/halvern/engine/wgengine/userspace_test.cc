#include "wgengine/userspace.h"

#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <mutex>
#include <thread>

#include "disco/disco.h"
#include "envknob/envknob.h"
#include "net/netmon/change_delta.h"
#include "net/netns/netns.h"
#include "net/packet/header.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/wgtest/memory.h"
#include "qvtime/fake_clock.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/engine_test_util.h"

namespace halvern::wgengine {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// Records what the engine asks of the router; errors are injected.
class RecordingRouter final : public router::Router {
 public:
  Error Up() override {
    MutexLock l(mu_);
    return up_err_;
  }
  Error Set(const router::Config*) override {
    MutexLock l(mu_);
    sets_++;
    return set_err_;
  }
  Error Close() override {
    MutexLock l(mu_);
    closed_ = true;
    return Error();
  }
  void FailUp(Error e) {
    MutexLock l(mu_);
    up_err_ = std::move(e);
  }
  void FailSet(Error e) {
    MutexLock l(mu_);
    set_err_ = std::move(e);
  }
  int Sets() const {
    MutexLock l(mu_);
    return sets_;
  }

 private:
  mutable Mutex mu_;
  Error up_err_ HV_GUARDED_BY(mu_);
  Error set_err_ HV_GUARDED_BY(mu_);
  int sets_ HV_GUARDED_BY(mu_) = 0;
  bool closed_ HV_GUARDED_BY(mu_) = false;
};

// Records the OS DNS settings the engine installs; errors are injected.
class RecordingOSDNS final : public dns::OSConfigurator {
 public:
  Error Close() override { return Error(); }
  Result<dns::OSConfig> GetBaseConfig() override { return Error::New("not supported"); }
  Error SetDNS(const dns::OSConfig& cfg) override {
    MutexLock l(mu_);
    if (cfg.IsZero()) return Error();  // the manager going down
    sets_++;
    return err_;
  }
  bool SupportsSplitDNS() override { return false; }
  void Fail(Error e) {
    MutexLock l(mu_);
    err_ = std::move(e);
  }
  int Sets() const {
    MutexLock l(mu_);
    return sets_;
  }

 private:
  mutable Mutex mu_;
  Error err_ HV_GUARDED_BY(mu_);
  int sets_ HV_GUARDED_BY(mu_) = 0;
};

int64_t ClientMetric(std::string_view name) {
  for (const auto* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

dns::Config DNSWithResolver(std::string addr) {
  dns::Config c;
  c.DefaultResolvers = dns::ResolverList{std::vector<wire::Ref<dnstype::Resolver>>{dnstype::Resolver{.Addr = addr}}};
  return c;
}

template <typename T>
bool Closed(const Chan<T>& ch) {
  T v;
  bool ok = true;
  return ch.TryRecv(&v, &ok) && !ok;
}

// Waits, bounded, for the engine to report done.
bool WaitDone(Engine& e) {
  auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
  const bool done = Select(Recv(e.Done()), Recv(ctx.Done())) == 0;
  cancel();
  return done;
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }
  void TearDown() override {
    for (auto& e : engines_) e->Close();
    bus_->Close();
  }

  Config BaseConfig() {
    Config c;
    c.Tun = tun_;
    c.Router = router_;
    c.DNS = os_dns_;
    c.NetMon = netmon::Monitor::NewStatic();
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.EventBus = bus_;
    c.HealthTracker = health_;
    c.ReconfigureVPN = [this] {
      vpn_calls_++;
      return Error();
    };
    return c;
  }
  std::shared_ptr<UserspaceEngine> New(Config c) {
    auto e = NewUserspaceEngine(log_.Logf(), std::move(c));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    if (!e.ok()) return nullptr;
    auto ue = std::dynamic_pointer_cast<UserspaceEngine>(*e);
    engines_.push_back(ue);
    return ue;
  }
  void PublishChange(bool up, bool major) {
    auto state = std::make_shared<netmon::State>();
    state->HaveV4 = up;
    auto d = netmon::NewChangeDelta(std::make_shared<netmon::State>(), state, Duration(0), false);
    ASSERT_TRUE(d.ok());
    d->RebindLikelyRequired = major;
    publisher_->Publish(*d);
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<eventbus::Client> test_client_ = bus_->Client("test");
  std::shared_ptr<eventbus::Publisher<netmon::ChangeDelta>> publisher_ =
      eventbus::Publish<netmon::ChangeDelta>(test_client_);
  health::Tracker health_ = health::NewTracker(bus_);
  std::shared_ptr<wireguard::MemTun> tun_ = std::make_shared<wireguard::MemTun>();
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::shared_ptr<RecordingOSDNS> os_dns_ = std::make_shared<RecordingOSDNS>();
  std::atomic<int> vpn_calls_{0};
  LogRecorder log_;
  std::vector<std::shared_ptr<UserspaceEngine>> engines_;
};

TEST_F(EngineTest, DefaultsAreFakePartsAndEveryPartIsRegistered) {
  for (bool extra : {false, true}) {
    std::vector<std::any> parts;
    Config c;
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.EventBus = bus_;
    c.SetSubsystem = [&parts](std::any v) { parts.push_back(std::move(v)); };
    if (extra) c.ExtraSubsystem = std::string("extra");
    auto e = New(c);
    ASSERT_TRUE(e);
    ASSERT_EQ(parts.size(), extra ? 7u : 6u);
    EXPECT_TRUE(std::any_cast<std::shared_ptr<router::Router>>(parts[3]));
    if (extra) {
      EXPECT_EQ(std::any_cast<std::string>(parts[6]), "extra");
    }
    e->Close();
    EXPECT_TRUE(Closed(e->Done()));
    e->Close();  // returns at once
  }
  for (const char* line : {"[v1] using fake (no-op) tun device", "[v1] using fake (no-op) OS network configurator",
                           "[v1] using fake (no-op) DNS configurator"}) {
    EXPECT_EQ(log_.Count(line), 2) << line;
  }
}

TEST_F(EngineTest, ConstructionFailsBeforeBuildingOnBadConfig) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Metrics = nullptr; },
       "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry"},
      {[](Config& c) { c.BIRDSocket = "/run/bird.ctl"; },
       "wgengine: Config.BIRDSocket set but the feature/bird package is not linked in"},
  };
  for (const auto& tc : cases) {
    Config c = BaseConfig();
    tc.edit(c);
    auto e = NewUserspaceEngine(log_.Logf(), c);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), tc.want);
  }
  EXPECT_EQ(log_.Count("Creating WireGuard device..."), 0);
}

TEST_F(EngineTest, RouterUpFailureClosesWhatWasBuilt) {
  const Error boom = Error::New("boom");
  router_->FailUp(boom);
  auto e = NewUserspaceEngine(log_.Logf(), BaseConfig());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "router.Up: boom");
  EXPECT_TRUE(Is(e.error(), boom));
  EXPECT_EQ(log_.Count("Bringing router up..."), 1);
  EXPECT_EQ(log_.Count("Engine created."), 0);
  EXPECT_EQ(log_.Count("error closing magicconn"), 0);
  // The wrapper closed the TUN device under it.
  EXPECT_TRUE(Closed(tun_->Delivered()));
}

TEST_F(EngineTest, LinkChangesAreHandledInOrderAndCounted) {
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  const int64_t major0 = ClientMetric("wgengine_major_changes");
  const int64_t minor0 = ClientMetric("wgengine_minor_changes");

  // Changes are handled one at a time in order: once one is logged, those
  // before it are done.
  PublishChange(false, false);
  PublishChange(true, true);  // before any Reconfig: no DNS to apply again
  PublishChange(true, false);
  ASSERT_TRUE(log_.WaitFor("[v1] LinkChange: minor"));
  EXPECT_EQ(log_.Count("LinkChange: all links down; pausing: "), 1);
  EXPECT_EQ(log_.Count("LinkChange: major, rebinding: "), 1);
  EXPECT_EQ(os_dns_->Sets(), 0);
  EXPECT_EQ(ClientMetric("wgengine_major_changes") - major0, 1);

  const wgcfg::Config cfg;
  const router::Config rc;
  const dns::Config dc = DNSWithResolver("192.0.2.53");
  ASSERT_FALSE(e->Reconfig(cfg, &rc, &dc));
  ASSERT_EQ(os_dns_->Sets(), 1);
  PublishChange(true, true);
  PublishChange(false, true);
  ASSERT_TRUE(log_.WaitFor("LinkChange: all links down; pausing: ", 2));
  EXPECT_EQ(log_.Count("wgengine: set DNS config again after major link change"), 1);
  EXPECT_EQ(os_dns_->Sets(), 2);
  EXPECT_EQ(vpn_calls_.load(), 2);
  EXPECT_EQ(ClientMetric("wgengine_minor_changes") - minor0, 2);
}

TEST_F(EngineTest, DeviceClosingByItselfClosesTheEngineOnce) {
  auto by_device = New(BaseConfig());
  ASSERT_TRUE(by_device);
  by_device->wgdev()->Close();
  ASSERT_TRUE(WaitDone(*by_device));
  EXPECT_EQ(log_.Count("Closing the engine because the WireGuard device has been closed..."), 1);

  Config c = BaseConfig();
  c.Tun = std::make_shared<wireguard::MemTun>();
  auto by_close = New(c);
  ASSERT_TRUE(by_close);
  by_close->Close();
  EXPECT_TRUE(Closed(by_close->Done()));
  EXPECT_EQ(log_.Count("Closing the engine because the WireGuard device has been closed..."), 1);
}

TEST_F(EngineTest, ReconfigAppliesOnlyWhatChanged) {
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  const key::NodePrivate k = key::NewNode();
  wgcfg::Config base{.PrivateKey = k, .Addresses = {MustParsePrefix("100.64.0.1/32")}};
  wgcfg::Config moved{.PrivateKey = k, .Addresses = {MustParsePrefix("100.64.0.7/32")}};
  router::Config r1;
  r1.LocalAddrs = std::vector{MustParsePrefix("100.64.0.1/32")};
  router::Config r2 = r1;
  r2.Routes = std::vector{MustParsePrefix("100.64.0.0/10")};
  const dns::Config d1 = DNSWithResolver("192.0.2.53");
  const dns::Config d2 = DNSWithResolver("192.0.2.54");
  struct Step {
    const char* name;
    const wgcfg::Config* cfg;
    const router::Config* rc;
    const dns::Config* dc;
    bool no_changes;
    int router_sets, dns_sets, vpn_calls;  // added by the step
  } steps[] = {
      {"first", &base, &r1, &d1, false, 1, 1, 1},
      {"same again", &base, &r1, &d1, true, 0, 0, 0},
      {"only DNS", &base, &r1, &d2, false, 0, 1, 1},
      {"only router", &base, &r2, &d2, false, 1, 1, 1},
      {"only addresses", &moved, &r2, &d2, false, 0, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const int rs = router_->Sets(), ds = os_dns_->Sets(), vc = vpn_calls_.load();
    Error err = e->Reconfig(*s.cfg, s.rc, s.dc);
    if (s.no_changes) {
      EXPECT_TRUE(Is(err, ErrNoChanges()));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(router_->Sets() - rs, s.router_sets);
    EXPECT_EQ(os_dns_->Sets() - ds, s.dns_sets);
    EXPECT_EQ(vpn_calls_.load() - vc, s.vpn_calls);
    EXPECT_EQ(e->wgdev()->PublicKey(), k.Public().Raw32());
  }
  // The path-MTU knob alone is a change, and it reaches the socket.
  envknob::Setenv("QV_DEBUG_ENABLE_PMTUD", "true");
  EXPECT_FALSE(e->Reconfig(moved, &r2, &d2));
  EXPECT_TRUE(e->magicConn()->PeerMTUEnabled());
  envknob::Setenv("QV_DEBUG_ENABLE_PMTUD", "");
  EXPECT_FALSE(e->Reconfig(moved, &r2, &d2));
  EXPECT_FALSE(e->magicConn()->PeerMTUEnabled());

  // The local-address test follows the last router configuration even
  // when nothing else changed.
  EXPECT_TRUE(Is(e->Reconfig(moved, &r2, &d2), ErrNoChanges()));

  // Back to empty configurations: ErrNoChanges is no failure there.
  ASSERT_TRUE(e->ResetAndStop().ok());
  EXPECT_EQ(e->wgdev()->PublicKey(), wireguard::Key{});
  auto again = e->ResetAndStop();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(again->Peers.empty());
}

// The control knob RandomizeClientPort makes the listen port 0 (any) at
// the next reconfiguration, and the configured port comes back without it.
TEST_F(EngineTest, RandomizeClientPortListensOnAnyPort) {
  // From below the kernel's port-0 range, so that while the engine listens
  // on any port no socket of a test alongside takes this one.
  const uint16_t configured = nstest::FreeLoopbackPort();
  ASSERT_NE(configured, 0);
  auto knobs = std::make_shared<controlknobs::Knobs>();
  Config c = BaseConfig();
  c.ListenPort = configured;
  c.ControlKnobs = knobs;
  auto e = New(c);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->magicConn()->LocalPort(), configured);
  wgcfg::Config cfg{.PrivateKey = key::NewNode()};
  router::Config rc;
  const dns::Config dc = DNSWithResolver("192.0.2.53");
  ASSERT_FALSE(e->Reconfig(cfg, &rc, &dc));

  knobs->RandomizeClientPort = true;
  EXPECT_FALSE(e->Reconfig(cfg, &rc, &dc)) << "the port alone is a change";
  EXPECT_EQ(e->magicConn()->PreferredPort(), 0);
  EXPECT_NE(e->magicConn()->LocalPort(), configured);
  EXPECT_TRUE(Is(e->Reconfig(cfg, &rc, &dc), ErrNoChanges())) << "any port is what was asked for";

  knobs->RandomizeClientPort = false;
  EXPECT_FALSE(e->Reconfig(cfg, &rc, &dc));
  EXPECT_EQ(e->magicConn()->LocalPort(), configured);
}

// A flow logger the feature hook makes, its calls counted.
struct FakeNetLogger final : NetLogger {
  bool Reconfig(const router::Config&, bool router_changed) override {
    reconfigs++;
    router_changes += router_changed;
    return report_change.load();
  }
  void ReconfigDone() override { dones++; }
  void Shutdown() override { shutdowns++; }
  std::atomic<int> reconfigs{0}, router_changes{0}, dones{0}, shutdowns{0};
  std::atomic<bool> report_change{false};
  NetLoggerDeps deps;
};

// The flow-log feature's part, filled once per process: the hook hands out
// the logger a test left in NextNetLogger, and none otherwise.
std::shared_ptr<FakeNetLogger> TakeNextNetLogger(std::shared_ptr<FakeNetLogger> next = nullptr, bool put = false) {
  static Mutex mu;
  static std::shared_ptr<FakeNetLogger> slot;
  MutexLock l(mu);
  if (put) slot = std::move(next);
  return put ? nullptr : std::exchange(slot, nullptr);
}
void SetNextNetLogger(std::shared_ptr<FakeNetLogger> l) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    HookNewNetLogger.Set([](const NetLoggerDeps& d) -> std::shared_ptr<NetLogger> {
      auto l = TakeNextNetLogger();
      if (l) l->deps = d;
      return l;
    });
  });
  TakeNextNetLogger(std::move(l), true);
}

class TestNetLogSource final : public NetLogSource {
 public:
  std::pair<std::string, std::string> NetLogIDs() override { return {}; }
  std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr&) override { return std::nullopt; }
  corvcfg::NodeView SelfNode() override { return {}; }
};

// The flow logger is asked at every reconfiguration, told when one was
// applied, counts as a change of its own, and is shut down after Close.
TEST_F(EngineTest, FlowLoggerFollowsEveryReconfig) {
  auto fake = std::make_shared<FakeNetLogger>();
  SetNextNetLogger(fake);
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  EXPECT_EQ(fake->deps.MagicConn, e->magicConn());
  EXPECT_EQ(fake->deps.Tun, e->tundev());
  auto src = std::make_shared<TestNetLogSource>();
  e->SetNetLogSource(src);
  EXPECT_EQ(fake->deps.LogSource(), src);

  wgcfg::Config cfg{.PrivateKey = key::NewNode()};
  router::Config rc;
  const dns::Config dc = DNSWithResolver("192.0.2.53");
  ASSERT_FALSE(e->Reconfig(cfg, &rc, &dc));
  EXPECT_EQ(fake->reconfigs.load(), 1);
  EXPECT_EQ(fake->router_changes.load(), 1);
  EXPECT_EQ(fake->dones.load(), 1);
  EXPECT_TRUE(Is(e->Reconfig(cfg, &rc, &dc), ErrNoChanges()));
  EXPECT_EQ(fake->reconfigs.load(), 2) << "asked even when nothing else changed";
  EXPECT_EQ(fake->dones.load(), 1);
  fake->report_change = true;
  EXPECT_FALSE(e->Reconfig(cfg, &rc, &dc)) << "the logger's change alone is a change";
  EXPECT_EQ(fake->dones.load(), 2);
  EXPECT_EQ(fake->router_changes.load(), 1);
  e->Close();
  EXPECT_EQ(fake->shutdowns.load(), 1);
}

// A disco key in the configuration is the magic socket's, and so the one
// the TUN wrapper recognises.
TEST_F(EngineTest, ForcedDiscoKeyIsTheSockets) {
  Config c = BaseConfig();
  c.ForceDiscoKey = key::NewDisco();
  auto e = New(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->magicConn()->DiscoPublicKey(), c.ForceDiscoKey.Public());
}

// A failed router or DNS configuration is not recorded as applied, so the
// same configuration passed again is retried instead of being answered
// with ErrNoChanges.
TEST_F(EngineTest, FailedRouterOrDNSConfigurationIsRetried) {
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  const wgcfg::Config cfg;
  router::Config rc;
  rc.Routes = std::vector{MustParsePrefix("100.64.0.0/10")};
  const dns::Config dc = DNSWithResolver("192.0.2.53");

  router_->FailSet(Error::New("route table locked"));
  Error err = e->Reconfig(cfg, &rc, &dc);
  EXPECT_EQ(err.Message(), "route table locked");
  EXPECT_TRUE(health_.RouterHealth());
  EXPECT_FALSE(health_.GetErr(health::kSysDNS));
  EXPECT_EQ(log_.Count("wgengine: Reconfig: router config failed (route table locked); continuing to DNS config so "
                       "name resolution still works"),
            1);

  router_->FailSet(Error());
  const int rs = router_->Sets();
  EXPECT_FALSE(e->Reconfig(cfg, &rc, &dc));
  EXPECT_EQ(router_->Sets() - rs, 1);
  EXPECT_FALSE(health_.RouterHealth());

  const dns::Config dc2 = DNSWithResolver("192.0.2.54");
  os_dns_->Fail(Error::New("resolv.conf read-only"));
  const int vc = vpn_calls_.load();
  EXPECT_EQ(e->Reconfig(cfg, &rc, &dc2).Message(), "resolv.conf read-only");
  EXPECT_TRUE(health_.GetErr(health::kSysDNS));
  EXPECT_EQ(vpn_calls_.load(), vc);
  os_dns_->Fail(Error());
  const int ds = os_dns_->Sets();
  EXPECT_FALSE(e->Reconfig(cfg, &rc, &dc2));
  EXPECT_EQ(os_dns_->Sets() - ds, 1);
  EXPECT_TRUE(Is(e->Reconfig(cfg, &rc, &dc2), ErrNoChanges()));
}

TEST_F(EngineTest, SyncDevicePeerFollowsThePeerConfiguration) {
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  const key::NodePublic held = key::NewNode().Public();
  const key::NodePublic not_held = key::NewNode().Public();
  Mutex mu;
  std::map<key::NodePublic, std::vector<netip::Prefix>> known;
  known[held] = {MustParsePrefix("100.64.0.2/32")};
  known[not_held] = {MustParsePrefix("100.64.0.3/32")};
  e->SyncDevicePeer(held);  // no function yet: nothing happens
  e->SetPeerConfigFunc([&](const key::NodePublic& k) -> std::optional<wgcfg::PeerConfig> {
    MutexLock l(mu);
    auto it = known.find(k);
    if (it == known.end()) return std::nullopt;
    return wgcfg::PeerConfig{.AllowedIPs = it->second};
  });
  ASSERT_TRUE(e->wgdev()->NewPeer(held.Raw32()).ok());

  {
    MutexLock l(mu);
    known[held] = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("10.1.0.0/16")};
  }
  e->SyncDevicePeer(held);
  ASSERT_TRUE(e->PeerByKey(held));
  EXPECT_EQ(e->PeerByKey(held)->AllowedIPs().size(), 2u);

  e->SyncDevicePeer(not_held);
  EXPECT_FALSE(e->PeerByKey(not_held));

  {
    MutexLock l(mu);
    known.erase(held);
  }
  e->SyncDevicePeer(held);
  EXPECT_FALSE(e->PeerByKey(held));
}

TEST_F(EngineTest, DNSResolversOverTheMeshAndPickLink) {
  router::Config rc;
  rc.Routes = std::vector{MustParsePrefix("100.64.0.0/10"), MustParsePrefix("fd7a::/48")};
  rc.LocalRoutes = std::vector{MustParsePrefix("100.100.0.0/16")};
  dns::Config dc;
  dc.DefaultResolvers = dns::ResolverList{std::vector<wire::Ref<dnstype::Resolver>>{
      dnstype::Resolver{.Addr = "100.64.1.1"}, dnstype::Resolver{.Addr = "100.100.100.100"},
      dnstype::Resolver{.Addr = "[fd7a::53]:5353"}, dnstype::Resolver{.Addr = "https://dns.example/q"},
      dnstype::Resolver{.Addr = "192.0.2.1"}}};
  dc.Routes = wire::Map<dnsname::FQDN, dns::ResolverList>{std::map<dnsname::FQDN, dns::ResolverList>{
      {*dnsname::ToFQDN("corp.example."),
       dns::ResolverList{std::vector<wire::Ref<dnstype::Resolver>>{dnstype::Resolver{.Addr = "100.64.1.1:53"}}}}}};
  auto got = DNSIPsOverCorvane(dc, rc);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector{MustParsePrefix("100.64.1.1/32"), MustParsePrefix("fd7a::53/128")}));

  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->Reconfig(wgcfg::Config{}, &rc, &dc));
  struct Case {
    const char* ip;
    const char* link;
  } cases[] = {
      {"100.64.1.1", "memtun"}, {"100.100.100.100", ""}, {"127.0.0.1", "lo"}, {"::1", "lo"}, {"192.0.2.1", ""}};
  for (const auto& tc : cases) EXPECT_EQ(e->LinkSelector()->PickLink(MustParseAddr(tc.ip)), tc.link) << tc.ip;

  bool asked = false;
  e->SetPeerForIPFunc([&](const netip::Addr&) -> std::optional<PeerForIP> {
    asked = true;
    return PeerForIP{};
  });
  EXPECT_FALSE(e->peerForIP(netip::Addr()));
  EXPECT_FALSE(asked);
}

TEST_F(EngineTest, PingsThatCannotBeSent) {
  auto e = New(BaseConfig());
  ASSERT_TRUE(e);
  MeshNode self{.id = 1, .addrs = {MustParsePrefix("100.64.0.1/32")}};
  MeshNode peer{.id = 2, .addrs = {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a::2/128")}};
  self.engine = e;
  self.InstallHooks({&peer});
  struct Case {
    const char* ip;
    std::string_view type;
    std::string err;
    bool local;
  } cases[] = {
      {"100.64.0.9", kPingICMP, "no matching peer", false},
      {"100.64.0.1", kPingQVMP, "100.64.0.1 is local Corvane IP", true},
      {"fd7a::2", kPingICMP, "no self address matching address family", false},
      {"fd7a::2", kPingQVMP, "no self address matching address family", false},
  };
  for (const auto& tc : cases) {
    std::optional<ipnstate::PingResult> res;
    e->Ping(MustParseAddr(tc.ip), tc.type, 0, [&](const ipnstate::PingResult& r) { res = r; });
    ASSERT_TRUE(res) << tc.ip;
    EXPECT_EQ(res->IP, tc.ip);
    EXPECT_EQ(res->Err, tc.err);
    EXPECT_EQ(res->IsLocalIP, tc.local);
  }
  EXPECT_EQ(log_.Count("ping(100.64.0.9): no matching peer"), 1);
}

// Two engines on in-memory TUN devices, their magic sockets on 127.0.0.1.
class TwoEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    a_.engine = New(NodeConfig(a_tun_, nullptr, false));
    b_.engine = New(NodeConfig(b_tun_, nullptr, true));
    ASSERT_TRUE(a_.engine && b_.engine);
    b_.engine->tundev()->PeerAPIPort = [](const netip::Addr&) { return std::make_pair(uint16_t{4242}, true); };
    Link(a_, b_);
    Link(b_, a_);
  }
  Config NodeConfig(std::shared_ptr<wireguard::MemTun> tun, std::shared_ptr<qvtime::Clock> clock, bool respond) {
    Config c = BaseConfig();
    c.Tun = std::move(tun);
    c.Router = router::NewFake(logger::Discard);
    c.DNS = nullptr;
    c.Clock = std::move(clock);
    c.RespondToPing = respond;
    return c;
  }
  void Link(MeshNode& n, const MeshNode& peer) {
    ASSERT_FALSE(n.LinkDirect(
        peer, netip::AddrPort(MustParseAddr("127.0.0.1"), peer.engine->magicConn()->LocalPort())));
  }
  std::optional<ipnstate::PingResult> PingAndWait(MeshNode& from, const char* ip, std::string_view type) {
    Chan<ipnstate::PingResult> ch(1);
    from.engine->Ping(MustParseAddr(ip), type, 0, [ch](const ipnstate::PingResult& r) { ch.TrySend(r); });
    ipnstate::PingResult r;
    auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
    const bool got = Select(Recv(ch, &r), Recv(ctx.Done())) == 0;
    cancel();
    if (!got) return std::nullopt;
    return r;
  }

  std::shared_ptr<wireguard::MemTun> a_tun_ = std::make_shared<wireguard::MemTun>();
  std::shared_ptr<wireguard::MemTun> b_tun_ = std::make_shared<wireguard::MemTun>();
  MeshNode a_{.id = 1, .addrs = {MustParsePrefix("100.64.0.1/32")}};
  MeshNode b_{.id = 2, .addrs = {MustParsePrefix("100.64.0.2/32")}};
};

TEST_F(TwoEngineTest, PingsReportLatencyAndStatusListsTheLazyPeer) {
  EXPECT_FALSE(a_.engine->PeerByKey(b_.priv.Public()));
  auto icmp = PingAndWait(a_, "100.64.0.2", kPingICMP);
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->Err, "");
  EXPECT_EQ(icmp->NodeIP, "100.64.0.2");
  EXPECT_EQ(icmp->NodeName, "node2");
  EXPECT_GT(icmp->LatencySeconds, 0);
  EXPECT_EQ(log_.Count("wgengine: got diagnostic ICMP response"), 1);

  auto qvmp = PingAndWait(a_, "100.64.0.2", kPingQVMP);
  ASSERT_TRUE(qvmp);
  EXPECT_EQ(qvmp->Err, "");
  EXPECT_EQ(qvmp->PeerAPIPort, 4242);
  EXPECT_EQ(log_.Count("peerAPIPort=4242; cb=true"), 1);

  Chan<Status> statuses(4);
  Chan<Error> errors(4);
  a_.engine->SetStatusCallback([statuses, errors](const Status* s, const Error& err) {
    if (s != nullptr) {
      statuses.TrySend(*s);
    } else {
      errors.TrySend(err);
    }
  });
  a_.engine->RequestStatus();
  Status st;
  ASSERT_TRUE(statuses.TryRecv(&st));
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].NodeKey, b_.priv.Public());
  EXPECT_GT(st.Peers[0].TxBytes, 0);
  EXPECT_GT(st.Peers[0].RxBytes, 0);
  EXPECT_FALSE(st.Peers[0].LastHandshake.IsZero());

  ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  a_.engine->UpdateStatus(sb);
  auto built = sb.Status();
  ASSERT_EQ(built->Peer->size(), 1u);
  EXPECT_TRUE(built->Peer->begin()->second->InEngine);

  EXPECT_TRUE(Is(a_.Reconfig(), ErrNoChanges()));
  a_.engine->Close();
  a_.engine->RequestStatus();
  Error err;
  ASSERT_TRUE(errors.TryRecv(&err));
  EXPECT_TRUE(Is(err, ErrEngineClosing()));
}

// Establishing a session makes each device send its socket's disco key in
// band, and the receiving engine gives it to its socket: each side then uses
// the key the other really has, not the one its network map named.
TEST_F(TwoEngineTest, SessionCarriesEachSidesDiscoKey) {
  auto icmp = PingAndWait(a_, "100.64.0.2", kPingICMP);
  ASSERT_TRUE(icmp);
  ASSERT_EQ(icmp->Err, "");
  ASSERT_TRUE(log_.WaitFor("magicsock: updated disco key for peer", 2));
  for (auto [n, peer] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    auto ep = n->engine->magicConn()->EndpointForNodeKey(peer->priv.Public());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->disco().Load()->Key(), peer->engine->magicConn()->DiscoPublicKey());
  }
}

TEST_F(TwoEngineTest, DiscoPingReportsLatencyAndFeedsTheCaptureHook) {
  std::atomic<int> disco_captured{0};
  a_.engine->InstallCaptureHook([&](packet::CapturePath path, Time, std::span<const uint8_t>, packet::CaptureMeta) {
    if (path == 254) disco_captured++;
  });
  auto r = PingAndWait(a_, "100.64.0.2", kPingDisco);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "");
  EXPECT_EQ(r->IP, "100.64.0.2");
  EXPECT_EQ(r->NodeName, "node2");
  EXPECT_EQ(r->Endpoint, Sprintf("127.0.0.1:%d", b_.engine->magicConn()->LocalPort()));
  EXPECT_GT(r->LatencySeconds, 0);
  // The pong was opened, and seen by the hook, before the ping completed.
  EXPECT_GE(disco_captured.load(), 1);
  // No WireGuard packet has come from B yet.
  EXPECT_EQ(a_.engine->magicConn()->LastRecvActivityOfNodeKey(b_.priv.Public()), "never");

  a_.engine->InstallCaptureHook(nullptr);
  const int seen = disco_captured.load();
  ASSERT_TRUE(PingAndWait(a_, "100.64.0.2", kPingDisco));
  EXPECT_EQ(disco_captured.load(), seen);
}

// A UDP packet (checksum left out) from A's mesh address to B's.
std::vector<uint8_t> UDPToB(std::span<const uint8_t> payload) {
  std::vector<uint8_t> udp = {0x30, 0x39, 0x30, 0x39, uint8_t((8 + payload.size()) >> 8), uint8_t(8 + payload.size()), 0, 0};
  udp.insert(udp.end(), payload.begin(), payload.end());
  auto pkt = packet::Generate(packet::IP4Header(ipproto::kUDP, 0, MustParseAddr("100.64.0.1"), MustParseAddr("100.64.0.2")), udp);
  HV_CHECK(pkt.ok(), "UDPToB");
  return *pkt;
}

TEST_F(TwoEngineTest, WrapperKnowsTheSocketsDiscoKey) {
  // A disco frame under A's own key that comes back from A's OS is dropped;
  // the packet behind it shows it was handled.
  std::vector<uint8_t> frame(disco::kHeaderLen + disco::kNonceLen + 16);  // a sealed body of zeros
  std::memcpy(frame.data(), disco::kMagic.data(), disco::kMagic.size());
  std::memcpy(frame.data() + disco::kMagic.size(), a_.engine->magicConn()->DiscoPublicKey().Raw32().data(),
              disco::kKeyLen);
  const std::vector<uint8_t> behind = UDPToB(std::vector<uint8_t>{'o', 'k'});
  const int64_t dropped = ClientMetric("qvtun_out_to_wg_drop_self_disco");
  a_tun_->Inject(UDPToB(frame));
  a_tun_->Inject(behind);
  EXPECT_EQ(wireguard::NextDelivered(b_tun_->Delivered()), behind);
  EXPECT_EQ(ClientMetric("qvtun_out_to_wg_drop_self_disco") - dropped, 1);
}

TEST_F(TwoEngineTest, EchoResponderComplementsTheIdentification) {
  auto req = packet::Generate(
      packet::ICMP4Header(packet::IP4Header(ipproto::kICMPv4, 0x1234, MustParseAddr("100.64.0.1"),
                                            MustParseAddr("100.64.0.2")),
                          packet::kICMP4EchoRequest, 0),
      std::vector<uint8_t>{0, 7, 0, 1, 'h', 'i'});
  ASSERT_TRUE(req.ok());
  a_tun_->Inject(*req);
  // The request reaches B's OS too; the reply comes back to A's.
  auto at_b = wireguard::NextDelivered(b_tun_->Delivered());
  ASSERT_TRUE(at_b);
  EXPECT_EQ(*at_b, *req);
  auto reply = wireguard::NextDelivered(a_tun_->Delivered());
  ASSERT_TRUE(reply);
  packet::Parsed p;
  p.Decode(*reply);
  EXPECT_TRUE(p.IsEchoResponse());
  EXPECT_EQ(p.IP4Header().IPID, 0xffff ^ 0x1234);
  EXPECT_EQ(p.Src.addr(), MustParseAddr("100.64.0.2"));
  EXPECT_EQ(std::vector<uint8_t>(p.Payload().begin(), p.Payload().end()), (std::vector<uint8_t>{0, 7, 0, 1, 'h', 'i'}));
}

TEST_F(TwoEngineTest, PacketsToOwnAddressComeBackFromTheWrapper) {
  const int64_t reflected = ClientMetric("packet_reflect_to_os");
  auto pkt = wireguard::Ipv4Packet("100.64.0.1", "100.64.0.1", "to myself");
  a_tun_->Inject(pkt);
  EXPECT_EQ(wireguard::NextDelivered(a_tun_->Delivered()), pkt);
  EXPECT_EQ(ClientMetric("packet_reflect_to_os") - reflected, 1);
  EXPECT_FALSE(a_.engine->PeerByKey(b_.priv.Public()));  // nothing went to WireGuard
}

TEST_F(TwoEngineTest, ConcurrentStatusRequestsNeverWait) {
  Chan<Unit> release(0);
  std::atomic<int> calls{0};
  a_.engine->SetStatusCallback([&](const Status*, const Error&) {
    if (calls.fetch_add(1) == 0) release.Recv();  // the first caller is held
  });
  Task first = Go("status-first", [&] { a_.engine->RequestStatus(); });
  while (calls.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 8; i++) a_.engine->RequestStatus();  // must return while the first is held
  release.Close();
  first.Join();
  EXPECT_EQ(calls.load(), 9);
}

// A pending ICMP ping lives 10 s on the engine's clock; a reply after that
// reports nothing and is passed on to the OS.
class LatePingTest : public TwoEngineTest {
 protected:
  void SetUp() override {
    a_.engine = New(NodeConfig(a_tun_, clock_, false));
    b_.engine = New(NodeConfig(b_tun_, nullptr, false));
    ASSERT_TRUE(a_.engine && b_.engine);
    Link(a_, b_);
    Link(b_, a_);
  }
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
};

TEST_F(LatePingTest, ReceiveActivityIsTimedOnTheEngineClock) {
  const key::NodePublic b = b_.priv.Public();
  EXPECT_EQ(a_.engine->magicConn()->LastRecvActivityOfNodeKey(b), "never");
  EXPECT_EQ(a_.engine->magicConn()->LastRecvActivityOfNodeKey(key::NodePublic()), "never");
  // The request reaches B only after A received B's handshake answer; B
  // then stops, so nothing later moves A's mark.
  a_.engine->Ping(MustParseAddr("100.64.0.2"), kPingICMP, 0, [](const ipnstate::PingResult&) {});
  ASSERT_TRUE(wireguard::NextDelivered(b_tun_->Delivered()));
  b_.engine->Close();
  clock_->Advance(65 * kSecond);
  EXPECT_EQ(a_.engine->magicConn()->LastRecvActivityOfNodeKey(b), "1m5s");
}

TEST_F(LatePingTest, ReplyAfterTenSecondsIsPassedOn) {
  std::atomic<bool> called{false};
  a_.engine->Ping(MustParseAddr("100.64.0.2"), kPingICMP, 0, [&](const ipnstate::PingResult&) { called = true; });
  auto req = wireguard::NextDelivered(b_tun_->Delivered());
  ASSERT_TRUE(req);
  clock_->Advance(10 * kSecond);

  packet::Parsed p;
  p.Decode(*req);
  packet::ICMP4Header h = p.ICMP4Header();
  h.ToResponse();
  auto reply = packet::Generate(h, p.Payload());
  ASSERT_TRUE(reply.ok());
  b_tun_->Inject(*reply);
  EXPECT_EQ(wireguard::NextDelivered(a_tun_->Delivered()), *reply);
  EXPECT_FALSE(called.load());
  EXPECT_EQ(log_.Count("wgengine: got diagnostic ICMP response"), 0);
}

}  // namespace
}  // namespace halvern::wgengine
