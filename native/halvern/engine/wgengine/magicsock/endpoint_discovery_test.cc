#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "net/netns/netns.h"
#include "qvtime/fake_clock.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "wgengine/magicsock/endpoint_tracker.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

using netip::MustParseAddrPort;

corvcfg::Endpoint Stun(std::string_view ap) { return {MustParseAddrPort(std::string(ap)), corvcfg::EndpointSTUN}; }

std::vector<std::string> Addrs(const std::vector<corvcfg::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.Addr.String());
  return out;
}

TEST(EndpointTrackerTest, RemembersFor310Seconds) {
  EndpointTracker t;
  const Time t0 = Time::Unix(1700000000, 0);
  t.Update(t0, {Stun("192.0.2.1:1000")});
  EXPECT_EQ(Addrs(t.Update(t0.Add(300 * kSecond), {})), std::vector<std::string>{"192.0.2.1:1000"});
  EXPECT_EQ(Addrs(t.Update(t0.Add(310 * kSecond), {})), std::vector<std::string>{"192.0.2.1:1000"});
  EXPECT_TRUE(t.Update(t0.Add(311 * kSecond), {}).empty());
}

TEST(EndpointTrackerTest, SeventhPerAddressEvictsTheEarliest) {
  EndpointTracker t;
  const Time t0 = Time::Unix(1700000000, 0);
  // Another IP, answering in every run, has a budget of its own.
  for (int i = 0; i < 6; i++) {
    t.Update(t0.Add(i * kSecond), {Stun(Sprintf("192.0.2.1:%d", 1000 + i)), Stun("192.0.2.2:1")});
  }
  std::vector<std::string> got = Addrs(t.Update(t0.Add(7 * kSecond), {Stun("192.0.2.1:1006"), Stun("192.0.2.2:1")}));
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1:1006", "192.0.2.2:1", "192.0.2.1:1001", "192.0.2.1:1002",
                                           "192.0.2.1:1003", "192.0.2.1:1004", "192.0.2.1:1005"}));
}

// STUN answers naming another public address of a family put the remembered
// STUN endpoints of that family elsewhere out at once; a run without answers
// of a family, or other kinds of endpoint, keep the memory.
TEST(EndpointTrackerTest, RenumberedPublicAddressLeavesAtTheNextRun) {
  const corvcfg::Endpoint mapped{MustParseAddrPort("192.0.2.1:2000"), corvcfg::EndpointPortmapped};
  struct Case {
    const char* name;
    std::vector<corvcfg::Endpoint> next;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"renumbered", {Stun("198.51.100.7:1000")}, {"198.51.100.7:1000", "192.0.2.1:2000", "[2001:db8::1]:1000"}},
      {"no answers", {}, {"192.0.2.1:1000", "192.0.2.1:2000", "[2001:db8::1]:1000"}},
      {"same address, other port",
       {Stun("192.0.2.1:1001")},
       {"192.0.2.1:1001", "192.0.2.1:1000", "192.0.2.1:2000", "[2001:db8::1]:1000"}},
      {"only the other family answers", {Stun("[2001:db8::2]:1000")},
       {"[2001:db8::2]:1000", "192.0.2.1:1000", "192.0.2.1:2000"}},
  };
  for (const Case& c : cases) {
    EndpointTracker t;
    const Time t0 = Time::Unix(1700000000, 0);
    t.Update(t0, {Stun("192.0.2.1:1000"), mapped, Stun("[2001:db8::1]:1000")});
    std::vector<std::string> got = Addrs(t.Update(t0.Add(kSecond), c.next));
    std::vector<std::string> want = c.want;
    std::sort(got.begin() + std::ptrdiff_t(c.next.size()), got.end());
    std::sort(want.begin() + std::ptrdiff_t(c.next.size()), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// A magic socket whose NAT probe returns scripted reports, on a fake clock.
class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns::SetDisableBindConnToInterface(logger::Discard, true); }

  void SetUp() override {
    Options o;
    o.EventBus = bus_;
    o.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      log_.emplace_back(line);
    });
    o.NetMon = netmon::Monitor::NewStatic();
    o.Clock = clock_;
    o.IdleFunc = [this] { return idle_.load() * kSecond; };
    o.ControlKnobs = knobs_;
    o.EndpointsFunc = [this](const std::vector<corvcfg::Endpoint>&) { endpoint_updates_++; };
    o.NATProber = [this](const Context&, const netcheck::MapPtr&,
                         const netcheck::GetReportOpts&) -> Result<netcheck::ReportPtr> {
      probes_++;
      entered_.TrySend(Unit{});
      if (hold_) (void)release_.Recv();
      MutexLock l(mu_);
      if (reports_.empty()) return Error::New("no report scripted");
      netcheck::ReportPtr r = reports_.front();
      reports_.pop_front();
      return r;
    };
    auto c = Conn::New(std::move(o));
    ASSERT_TRUE(c.ok());
    conn_ = *c;
    // No regions: nothing is dialed, and the home stays 0.
    conn_->SetZUZUMap(std::make_shared<corvcfg::ZUZUMap>(), false);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  void Script(std::vector<netcheck::Report> reports) {
    MutexLock l(mu_);
    for (auto& r : reports) reports_.push_back(std::make_shared<netcheck::Report>(std::move(r)));
  }
  // One run, waited for.
  void Run(std::string_view why) {
    conn_->ReSTUN(why);
    WaitIdle();
  }
  // Waits for the run a key change starts in a task of its own.
  void WaitProbes(int n) {
    for (int i = 0; i < 2000 && probes_.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(probes_.load(), n);
    WaitIdle();
  }
  void WaitIdle() {
    for (int i = 0; i < 2000 && conn_->EndpointUpdateActiveForTesting(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(conn_->EndpointUpdateActiveForTesting());
  }
  // A peer, whose presence allows periodic runs, and a key, whose setting
  // starts a run; waits for that run.
  void StartWithOnePeer() {
    corvcfg::Node peer;
    peer.ID = 1;
    peer.Key = key::NewNode().Public();
    peer.DiscoKey = key::NewDisco().Public();
    corvcfg::NodeView pv(std::move(peer));
    conn_->SetNetworkMap({}, std::span(&pv, 1));
    conn_->SetPrivateKey(key::NewNode());
    WaitProbes(1);
  }
  bool Logged(std::string_view line) {
    MutexLock l(mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<Conn> conn_;
  std::atomic<int> probes_{0}, endpoint_updates_{0};
  std::atomic<int64_t> idle_{0};
  std::atomic<bool> hold_{false};
  std::shared_ptr<controlknobs::Knobs> knobs_ = std::make_shared<controlknobs::Knobs>();
  Chan<Unit> entered_{16}, release_{16};
  Mutex mu_;
  std::deque<netcheck::ReportPtr> reports_ HV_GUARDED_BY(mu_);
  std::vector<std::string> log_ HV_GUARDED_BY(mu_);
};

netcheck::Report Globals(std::string_view first, std::string_view second) {
  netcheck::Report r;
  r.IPv4 = r.UDP = true;
  r.GlobalV4 = MustParseAddrPort(std::string(first));
  r.GlobalV4Counters[r.GlobalV4] = 2;
  r.GlobalV4Counters[MustParseAddrPort(std::string(second))] = 2;
  return r;
}

TEST_F(DiscoveryTest, ReasonsDuringARunGiveOneMoreRun) {
  conn_->ReSTUN("quiet");
  WaitIdle();
  EXPECT_FALSE(Logged("[v1] magicsock: starting endpoint update (quiet)")) << "a debug line, debug logging off";
  conn_->SetDebugLoggingEnabled(true);
  hold_ = true;
  conn_->ReSTUN("first");
  entered_.Recv();
  conn_->ReSTUN("a");
  conn_->ReSTUN("b");
  conn_->ReSTUN("b");
  release_.Send(Unit{});
  entered_.Recv();
  release_.Send(Unit{});
  WaitIdle();
  EXPECT_EQ(probes_.load(), 3);
  EXPECT_TRUE(Logged("[v1] magicsock: starting endpoint update (b)"));
  EXPECT_FALSE(Logged("[v1] magicsock: starting endpoint update (a)"));
}

TEST_F(DiscoveryTest, ListEqualAsASetIsNotReported) {
  Script({Globals("203.0.113.1:41641", "203.0.113.2:41641"), Globals("203.0.113.2:41641", "203.0.113.1:41641"),
          Globals("203.0.113.3:41641", "203.0.113.1:41641")});
  Run("one");
  EXPECT_EQ(endpoint_updates_.load(), 1);
  const std::vector<corvcfg::Endpoint> first = conn_->LastEndpoints();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].Addr.String(), "203.0.113.1:41641");
  EXPECT_EQ(first[0].Type, corvcfg::EndpointSTUN);

  clock_->Advance(kSecond);
  bool refreshed = false;
  conn_->OnEndpointRefreshed(nullptr, [&] { refreshed = true; });
  Run("same set, other order");
  EXPECT_EQ(endpoint_updates_.load(), 1);
  EXPECT_EQ(conn_->LastEndpointsTime(), clock_->Now());  // still accepted
  Run("a new address");
  EXPECT_EQ(endpoint_updates_.load(), 2);
  conn_->Close();  // waits for the refresh function's task
  EXPECT_TRUE(refreshed);
}

// The router's public address changes between two runs: the next list
// advertises the new endpoint and no longer the old one.
TEST_F(DiscoveryTest, RenumberedRouterDropsTheOldEndpoint) {
  Script({Globals("203.0.113.1:41641", "203.0.113.1:41641"), Globals("198.51.100.9:41641", "198.51.100.9:41641")});
  auto stun_addrs = [&] {
    std::vector<std::string> out;
    for (const auto& e : conn_->LastEndpoints()) {
      if (e.Type == corvcfg::EndpointSTUN) out.push_back(e.Addr.String());
    }
    return out;
  };
  Run("before");
  EXPECT_EQ(stun_addrs(), std::vector<std::string>{"203.0.113.1:41641"});
  clock_->Advance(kSecond);
  Run("renumbered");
  EXPECT_EQ(stun_addrs(), std::vector<std::string>{"198.51.100.9:41641"});
}

TEST_F(DiscoveryTest, LatencyOnlyNetInfoChangesAreNotDelivered) {
  netcheck::Report base = Globals("203.0.113.1:41641", "203.0.113.2:41641");
  netcheck::Report slower = base;
  slower.RegionV4Latency[corvcfg::ZUZURegionID(1)] = 80 * kMillisecond;
  netcheck::Report no_udp = slower;
  no_udp.UDP = false;
  Script({base, slower, no_udp});
  Chan<corvcfg::NetInfo> delivered(8);
  conn_->SetNetInfoCallback([&](const corvcfg::NetInfo& ni) { delivered.Send(ni); });
  Run("base");
  Run("slower");
  Run("no udp");
  conn_->Close();  // delivery tasks have ended
  std::vector<std::string> got;
  for (corvcfg::NetInfo ni; delivered.TryRecv(&ni);) got.push_back(ni.WorkingUDP.Get().first ? "udp" : "no udp");
  EXPECT_EQ(got, (std::vector<std::string>{"udp", "no udp"}));
}

TEST_F(DiscoveryTest, PeriodicRunsStopWhenIdle) {
  idle_ = 10;
  StartWithOnePeer();
  EXPECT_TRUE(conn_->PeriodicReSTUNArmedForTesting());

  idle_ = 46;
  const int before = probes_.load();
  clock_->Advance(26 * kSecond);  // the periodic run
  WaitIdle();
  EXPECT_EQ(probes_.load(), before + 1);
  EXPECT_FALSE(conn_->PeriodicReSTUNArmedForTesting());
}

// The control knob keeps the runs going however long the node idles.
TEST_F(DiscoveryTest, ForcedBackgroundRunsGoOnWhenIdle) {
  knobs_->ForceBackgroundSTUN = true;
  idle_ = 3600;
  StartWithOnePeer();
  for (int i = 1; i <= 2; i++) {
    const int before = probes_.load();
    clock_->Advance(26 * kSecond);
    WaitIdle();
    EXPECT_EQ(probes_.load(), before + 1) << "run " << i;
    EXPECT_TRUE(conn_->PeriodicReSTUNArmedForTesting());
  }
}

TEST_F(DiscoveryTest, ZeroKeyAfterARealOneStopsRuns) {
  conn_->SetPrivateKey(key::NewNode());
  WaitProbes(1);
  const int before = probes_.load();
  conn_->SetPrivateKey(key::NodePrivate());
  conn_->ReSTUN("after zero");
  WaitIdle();
  EXPECT_EQ(probes_.load(), before);
  EXPECT_TRUE(Logged("magicsock: ReSTUN(\"after zero\") ignored; stopped, no private key"));
}

// Leaving home-less mode asks for a run as ReSTUN does: during a run it
// gets one more run after it, never a second run at the same time.
TEST_F(DiscoveryTest, LeavingHomelessModeWaitsForTheRunUnderWay) {
  conn_->SetDebugLoggingEnabled(true);
  hold_ = true;
  conn_->ReSTUN("first");
  entered_.Recv();
  conn_->SetHomeless(true);
  conn_->SetHomeless(false);
  EXPECT_TRUE(Logged("[v1] magicsock: ReSTUN: endpoint update active, need another later (\"set-homeless-disabled\")"));
  EXPECT_EQ(probes_.load(), 1);
  release_.Send(Unit{});
  entered_.Recv();
  release_.Send(Unit{});
  WaitIdle();
  EXPECT_EQ(probes_.load(), 2);
}

// Once closed, the socket starts no task, whatever asks it to.
TEST_F(DiscoveryTest, NothingStartsAfterClose) {
  conn_->Close();
  const int64_t before = TasksStarted();
  conn_->SetHomeless(true);
  conn_->SetHomeless(false);
  conn_->ReSTUN("after close");
  conn_->SetZUZUMap(std::make_shared<corvcfg::ZUZUMap>(), true);
  conn_->SetPrivateKey(key::NewNode());
  EXPECT_EQ(TasksStarted(), before);
  EXPECT_EQ(probes_.load(), 0);
}

// The last reference to the socket may go inside one of its own tasks (a
// refresh function holding it): closing there waits for the other tasks,
// not for itself.
TEST_F(DiscoveryTest, LastReferenceDroppedInItsOwnTask) {
  Script({Globals("203.0.113.1:41641", "203.0.113.2:41641")});
  hold_ = true;
  conn_->ReSTUN("first");
  entered_.Recv();
  auto last = std::make_shared<std::shared_ptr<Conn>>(std::move(conn_));
  DoneChan dropped(0);
  (*last)->OnEndpointRefreshed(nullptr, [last, dropped] {
    last->reset();
    dropped.Close();
  });
  release_.Send(Unit{});
  auto [ctx, cancel] = WithTimeout(Background(), 20 * kSecond);  // only a hang takes this long
  EXPECT_EQ(Select(Recv(dropped), Recv(ctx.Done())), 0);
  cancel();
}

}  // namespace
}  // namespace halvern::magicsock
