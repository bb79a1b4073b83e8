#include "net/netmon/monitor.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "qvtime/fake_clock.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::netmon {
namespace {

constexpr uint32_t kUp = IFF_UP | IFF_RUNNING;

StatePtr StateWith(std::vector<std::string> en0_addrs) {
  auto os = std::make_shared<OSInterface>();
  os->index = 2;
  os->name = "en0";
  os->flags = kUp;
  for (const auto& a : en0_addrs) os->addrs.push_back(netip::MustParsePrefix(a));
  Interface i;
  i.Interface = os;
  return BuildState({i}, 2);
}

// The OS side, fed by the test.
class FakeOSMonitor final : public OSMonitor {
 public:
  explicit FakeOSMonitor(Chan<OSMessage> in) : in_(std::move(in)) {}
  Error Close() override {
    std::call_once(once_, [this] { closed_.Close(); });
    return Error();
  }
  Result<OSMessage> Receive() override {
    OSMessage m;
    if (Select(Recv(in_, &m), Recv(closed_)) == 1) return Error::New("closed");
    return m;
  }

 private:
  Chan<OSMessage> in_;
  DoneChan closed_{0};
  std::once_flag once_;
};

// A fake clock whose wall reading can jump ahead of its timers, as after a
// sleep.
class JumpClock final : public qvtime::Clock {
 public:
  std::shared_ptr<qvtime::TimerController> AfterFunc(Duration d, std::function<void()> f) override {
    return fake->AfterFunc(d, std::move(f));
  }
  qvtime::Ticker NewTicker(Duration d) override { return fake->NewTicker(d); }
  qvtime::Timer NewTimer(Duration d) override { return fake->NewTimer(d); }
  Time Now() override { return fake->Now().Add(offset.load()); }
  Duration Since(Time t) override { return Now().Sub(t); }

  std::shared_ptr<qvtime::FakeClock> fake = qvtime::FakeClock::New();
  std::atomic<Duration> offset{Duration(0)};
};

int64_t Counter(const char* name) {
  return (*clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter))->Value();
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MonitorOptions opts;
    opts.clock = clock_;
    opts.open_os_monitor = [this](logger::Logf) -> Result<std::unique_ptr<OSMonitor>> {
      return std::unique_ptr<OSMonitor>(std::make_unique<FakeOSMonitor>(os_in_));
    };
    opts.get_state = [this]() -> Result<StatePtr> {
      MutexLock lk(mu_);
      return state_;
    };
    auto m = Monitor::New(bus_, logger::Discard, opts);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mon_ = *m;
    sub_ = eventbus::Subscribe<ChangeDelta>(watcher_);
  }
  void TearDown() override {
    if (mon_) {
      EXPECT_TRUE(mon_->Close().ok());
    }
    bus_->Close();
  }

  void SetState(StatePtr s) {
    MutexLock lk(mu_);
    state_ = std::move(s);
  }
  // Waits until the debounce task rests between checks (its timer and the
  // wall-clock timer armed).
  void WaitDebounceResting() {
    while (clock_->fake->PendingTimers() < 2) std::this_thread::yield();
  }
  ChangeDelta NextDelta() {
    ChangeDelta d;
    EXPECT_TRUE(sub_->Events().Recv(&d));
    return d;
  }

  std::shared_ptr<JumpClock> clock_ = std::make_shared<JumpClock>();
  Chan<OSMessage> os_in_{0};
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<eventbus::Client> watcher_ = bus_->Client("watcher");
  std::shared_ptr<eventbus::Subscriber<ChangeDelta>> sub_;
  Mutex mu_;
  StatePtr state_ HV_GUARDED_BY(mu_) = StateWith({"192.168.1.5/24"});
  std::shared_ptr<Monitor> mon_;
};

TEST_F(MonitorTest, PublishesChangesOnlyAndDebounces) {
  mon_->Start();
  const int64_t eq = Counter("netmon_link_change_eq");
  const int64_t changes = Counter("netmon_link_change");

  // A wake-up with nothing changed counts and publishes nothing.
  os_in_.Send(OSMessage{false, "test"});
  WaitDebounceResting();
  EXPECT_EQ(Counter("netmon_link_change_eq"), eq + 1);

  // While the task rests, a burst leaves one request waiting.
  SetState(StateWith({"192.168.1.5/24", "2001:db8::5/64"}));
  for (int i = 0; i < 50; ++i) mon_->Poll();
  clock_->fake->Advance(kSecond);
  ChangeDelta d = NextDelta();
  EXPECT_TRUE(d.InterfaceIPsChanged);
  EXPECT_TRUE(d.RebindLikelyRequired);
  EXPECT_EQ(mon_->InterfaceState(), d.CurrentState());
  WaitDebounceResting();
  EXPECT_EQ(Counter("netmon_link_change"), changes + 1);
  EXPECT_EQ(Counter("netmon_link_change_eq"), eq + 1);

  // An injected event publishes even when nothing changed.
  mon_->InjectEvent();
  clock_->fake->Advance(kSecond);
  d = NextDelta();
  EXPECT_FALSE(d.RebindLikelyRequired);
  EXPECT_EQ(Counter("netmon_link_change"), changes + 2);
}

TEST_F(MonitorTest, WallClockJumps) {
  mon_->Start();
  struct Case {
    Duration extra;  // beyond the 15 s poll interval
    bool published, rebind;
  };
  // 15 s + extra: 22.5 s is no jump, 23 s is, 600 s asks for a rebind.
  const Case cases[] = {{std::chrono::milliseconds(7500), false, false},
                        {8 * kSecond, true, false},
                        {585 * kSecond, true, true}};
  // Time passed since the last wall-clock poll. Each advance ends on the
  // poll itself: one going further would also fire the debounce timer armed
  // while the poll's change is handled, and the task would never be seen
  // resting.
  Duration since_poll(0);
  for (const Case& c : cases) {
    const int64_t jumps = Counter("netmon_link_change_timejump");
    clock_->offset = clock_->offset.load() + c.extra;
    clock_->fake->Advance(15 * kSecond - since_poll);  // the wall-clock poll runs here
    since_poll = Duration(0);
    if (!c.published) {
      EXPECT_EQ(Counter("netmon_link_change_timejump"), jumps);
      continue;
    }
    ChangeDelta d = NextDelta();
    EXPECT_EQ(d.JumpDuration, 15 * kSecond + c.extra);
    EXPECT_EQ(d.RebindLikelyRequired, c.rebind);
    EXPECT_EQ(Counter("netmon_link_change_timejump"), jumps + 1);
    WaitDebounceResting();
    clock_->fake->Advance(kSecond);  // let the debounce task rest again
    since_poll = kSecond;
  }
}

// The new address of a delta made by ChangeTo.
std::string AddedAddr(const ChangeDelta& d) {
  for (const auto& p : d.CurrentState()->InterfaceIPs.at("en0")) {
    if (p.String() != "192.168.1.5/24") return p.String();
  }
  return "";
}

// Two changes in quick succession reach a callback one after the other, in
// order, even when the first call takes long.
TEST_F(MonitorTest, CallbacksSeeChangesInOrder) {
  mon_->Start();
  DoneChan release(0);
  Chan<std::string> calls(4);
  auto unregister = mon_->RegisterChangeCallback([&](const ChangeDelta& d) {
    const std::string added = AddedAddr(d);
    if (added == "10.0.0.1/8") release.Recv();
    calls.Send(added);
  });
  for (const char* extra : {"10.0.0.1/8", "10.0.0.2/8"}) {
    SetState(StateWith({"192.168.1.5/24", extra}));
    mon_->Poll();
    EXPECT_EQ(AddedAddr(NextDelta()), extra);  // published on the bus
    WaitDebounceResting();
    clock_->fake->Advance(kSecond);
  }
  release.Close();
  EXPECT_EQ(calls.Recv(), "10.0.0.1/8");
  EXPECT_EQ(calls.Recv(), "10.0.0.2/8");
  unregister();
}

// Unregistering waits for the callback's call in flight, and no call comes
// after it; a callback may unregister itself.
TEST_F(MonitorTest, UnregisterWaitsForTheCallInFlight) {
  mon_->Start();
  DoneChan entered(0), release(0);
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  auto unregister = mon_->RegisterChangeCallback([&](const ChangeDelta&) {
    if (calls++ == 0) {
      entered.Close();
      release.Recv();
    }
    finished = true;
  });
  std::function<void()> unregister_self;
  std::atomic<int> self_calls{0};
  unregister_self = mon_->RegisterChangeCallback([&](const ChangeDelta&) {
    self_calls++;
    unregister_self();
  });
  // Registered last, so called last: once it saw a change, so did the others.
  Chan<std::string> seen(4);
  auto unregister_last = mon_->RegisterChangeCallback([&](const ChangeDelta& d) { seen.Send(AddedAddr(d)); });

  SetState(StateWith({"192.168.1.5/24", "10.0.0.1/8"}));
  mon_->Poll();
  NextDelta();
  entered.Recv();
  std::atomic<bool> finished_before_return{false};
  Task unregistering = Go("unregister", [&] {
    unregister();
    finished_before_return = finished.load();
  });
  // Time for the unregistering task to reach its wait. A wrong order shows
  // as a return before the call finished whenever the task runs; this only
  // makes it likely to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.Close();
  unregistering.Join();
  EXPECT_TRUE(finished_before_return);
  EXPECT_EQ(seen.Recv(), "10.0.0.1/8");

  WaitDebounceResting();
  clock_->fake->Advance(kSecond);
  SetState(StateWith({"192.168.1.5/24", "10.0.0.2/8"}));
  mon_->Poll();
  EXPECT_EQ(seen.Recv(), "10.0.0.2/8");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(self_calls, 1);
  unregister_last();
}

TEST_F(MonitorTest, LinkChangeLogLimiter) {
  mon_->Start();
  Mutex lines_mu;
  std::vector<std::string> lines;
  auto [ctx, cancel] = WithCancel(Background());
  auto logf = LinkChangeLogLimiter(ctx, logger::FromLines([&](std::string_view l) {
                                     MutexLock lk(lines_mu);
                                     lines.emplace_back(l);
                                   }),
                                   mon_);
  auto count = [&] {
    MutexLock lk(lines_mu);
    return lines.size();
  };
  logf("link %s down", "en0");
  logf("link %s down", "en1");  // same format: dropped
  logf("other %d", 1);
  EXPECT_EQ(count(), 2u);

  // A change that asks for a rebind forgets what was seen; its delivery to
  // the limiter's subscriber is asynchronous, so log until a line passes.
  SetState(StateWith({"192.168.1.5/24", "10.0.0.7/8"}));
  mon_->Poll();
  EXPECT_TRUE(NextDelta().RebindLikelyRequired);
  while (count() < 3) logf("link %s down", "en2");
  MutexLock lk(lines_mu);
  EXPECT_EQ(lines.back(), "link en2 down");
  cancel();
}

TEST_F(MonitorTest, CloseIsFinal) {
  mon_->Start();
  auto client = mon_->BusClient();
  EXPECT_TRUE(mon_->Close().ok());
  EXPECT_TRUE(mon_->Close().ok());
  mon_->Start();  // does nothing
  // The bus client is closed with the monitor.
  Unit u;
  EXPECT_TRUE(client->Done().TryRecv(&u));
  mon_.reset();
}

TEST(StaticMonitorTest, NeverWatches) {
  auto m = Monitor::NewStatic();
  m->Start();
  EXPECT_TRUE(m->Close().ok());
  EXPECT_FALSE(m->GatewayAndSelfIP().found);
  m->RegisterChangeCallback([](const ChangeDelta&) {})();
  EXPECT_EQ(m->BusClient(), nullptr);
}

}  // namespace
}  // namespace halvern::netmon
