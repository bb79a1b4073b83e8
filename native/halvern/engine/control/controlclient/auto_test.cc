/*
 * Drives the client through its entry points and checks what the observer receives, what is logged
 * and how the counters move. AutoParts supplies the options and a log sink. Its tasks stay
 * unstarted unless a test clears SkipStartForTests, so the tests themselves push maps and deltas
 * in through mapRoutineState and plain statuses through sendStatus. RecordingObserver can block
 * inside a call, which piles up jobs on the serial queue at a known point. The log sink and the
 * back-off are reached by pointer, so both are declared before the objects that use them.
 */
#include "control/controlclient/auto.h"

#include <algorithm>
#include <string>
#include <vector>

#include "control/controlclient/settings.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/netmon/monitor.h"
#include "runtime/waitgroup.h"

namespace halvern::controlclient {
namespace {

using ::testing::HasSubstr;

// A guard against hangs only.
constexpr Duration kAutoTestWait = 30 * kSecond;

// Records every status; a call may be held until the test releases it.
class RecordingObserver : public Observer {
 public:
  // Records first and blocks second: once WaitFor sees the status, the observer call is known to
  // be in progress, or already finished if nothing holds it.
  void SetControlClientStatus(Client&, Status status) override {
    {
      MutexLock lk(mu_);
      statuses_.push_back(std::move(status));
      cv_.SignalAll();
    }
    if (hold_.load()) gate_.Recv();
  }
  // Returns a copy, so a test can look through it without the lock while further statuses may
  // still arrive.
  std::vector<Status> Statuses() {
    MutexLock lk(mu_);
    return statuses_;
  }
  // Waits until n statuses have arrived.
  bool WaitFor(size_t n) {
    // One deadline for the whole wait. Computing it inside the loop would restart the 30 s with
    // each wakeup.
    const auto deadline = std::chrono::steady_clock::now() + kAutoTestWait;
    MutexLock lk(mu_);
    while (statuses_.size() < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return false;
    }
    return true;
  }
  void Hold() { hold_ = true; }
  // Clears the flag before closing the gate. A call that read the flag as true just beforehand
  // still gets through, because receiving from the closed gate returns at once.
  void Release() {
    hold_ = false;
    gate_.Close();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<Status> statuses_ HV_GUARDED_BY(mu_);
  std::atomic<bool> hold_{false};
  DoneChan gate_ = DoneChan(0);
};

// Also applies deltas, after `delay`.
class DeltaObserver final : public RecordingObserver, public NetmapDeltaUpdater {
 public:
  explicit DeltaObserver(Duration delay) : delay_(delay) {}
  // Closes done_ after the sleep, so the channel marks the end of the job rather than its start.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>&) override {
    std::this_thread::sleep_for(delay_);
    done_.Close();
    return true;
  }
  DoneChan done_ = DoneChan(0);

 private:
  Duration delay_;
};

// What every Auto needs, with a server that is never dialled unless a test
// logs in, and a log tests can read.
struct AutoParts {
  AutoParts() {
    dialer->SetNetMon(netmon::Monitor::NewStatic());
    opts.ServerURL = "https://control.test";
    opts.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(key::NewMachine()); };
    opts.Dialer = dialer;
    opts.Bus = bus;
    // The sink captures this, so the parts must outlive whatever still logs through the client. It
    // locks because lines come from the client's tasks as well as from the test.
    opts.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock lk(mu);
      lines.emplace_back(line);
    });
    opts.SkipStartForTests = true;
  }
  // Records a test failure and returns null when the client cannot be built; the tests use the
  // result without checking it again.
  std::shared_ptr<Auto> Make() {
    Result<std::shared_ptr<Auto>> c = New(opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // A client reporting to `obs` that takes itself for logged in.
  std::shared_ptr<Auto> MakeLoggedIn(std::shared_ptr<Observer> obs) {
    // The observer goes into the options before Make, since the client takes it from there when it
    // is built.
    opts.Observer = std::move(obs);
    std::shared_ptr<Auto> c = Make();
    if (c) c->setLoggedInForTest(true);
    return c;
  }
  size_t Count(std::string_view text) {
    MutexLock lk(mu);
    // Counts lines that contain the text, each at most once, so a short fragment also matches
    // longer messages.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  bool WaitLog(std::string_view text, size_t n = 1) {
    // 3000 rounds of 10 ms give about 30 s, the same bound as kAutoTestWait.
    for (int i = 0; i < 3000; i++) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::shared_ptr<qvdial::Dialer> dialer = std::make_shared<qvdial::Dialer>();
  Options opts;
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
};

// Allocates a new map on each call, so two maps of the same name are equal in content but differ
// in address.
std::shared_ptr<const netmap::NetworkMap> SomeMap(const std::string& name) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Domain = name;
  return nm;
}

TEST(AutoStatus, Equal) {
  // Same text but two separate errors; a case below expects them to count as different, so errors
  // are compared by identity while maps and persists are compared by content.
  const Error e1 = Error::New("x"), e2 = Error::New("x");
  persist::Persist p;
  p.PrivateNodeKey = key::NewNode();
  const Status base{.Err = e1, .URL = "u", .LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("a"),
                    .Persist = persist::PersistView(p)};
  struct Case {
    const char* name;
    std::function<void(Status&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"copy", [](Status&) {}, true},
      {"another map with the same contents", [](Status& s) { s.NetMap = SomeMap("a"); }, true},
      {"another persist with the same contents", [&](Status& s) { s.Persist = persist::PersistView(p); }, true},
      {"same text, other error", [&](Status& s) { s.Err = e2; }, false},
      {"url", [](Status& s) { s.URL = "v"; }, false},
      {"logged in", [](Status& s) { s.LoggedIn = false; }, false},
      {"in map poll", [](Status& s) { s.InMapPoll = false; }, false},
      {"map", [](Status& s) { s.NetMap = SomeMap("b"); }, false},
      {"no map", [](Status& s) { s.NetMap = nullptr; }, false},
      {"persist", [](Status& s) { s.Persist = persist::PersistView(persist::Persist{}); }, false},
      {"no persist", [](Status& s) { s.Persist = persist::PersistView(); }, false},
  };
  // Compares in both directions, so a check that looks at one side's fields only would be caught.
  for (const Case& c : cases) {
    Status other = base;
    c.change(other);
    EXPECT_EQ(Equal(&base, &other), c.equal) << c.name;
    EXPECT_EQ(Equal(&other, &base), c.equal) << c.name;
  }
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&base, nullptr));
  EXPECT_FALSE(Equal(nullptr, &base));
}

TEST(AutoStatus, SkipRule) {
  // The newest status, one that can replace older ones: it carries a map, no error and no URL.
  const Status latest{.LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("b")};
  struct Case {
    const char* name;
    Status s;
    bool skip;
  };
  // The first entry is the one that may be dropped; the others each depart from it in one field.
  // It has to stay first, because the last check of this test uses it by index.
  const std::vector<Case> cases = {
      {"older map", {.LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("a")}, true},
      {"error", {.Err = Error::New("e"), .LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("a")}, false},
      {"url", {.URL = "u", .LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("a")}, false},
      {"no map", {.LoggedIn = true, .InMapPoll = true}, false},
      {"logged in differs", {.LoggedIn = false, .InMapPoll = true, .NetMap = SomeMap("a")}, false},
      {"in poll differs", {.LoggedIn = true, .InMapPoll = false, .NetMap = SomeMap("a")}, false},
      {"persist differs",
       {.LoggedIn = true, .InMapPoll = true, .NetMap = SomeMap("a"), .Persist = persist::PersistView(persist::Persist{})},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(Auto::canSkipStatus(&c.s, &latest), c.skip) << c.name;
  // A status does not replace itself even though its fields meet the rule. Otherwise the newest
  // map would be dropped and the observer would never see it.
  EXPECT_FALSE(Auto::canSkipStatus(&latest, &latest));
  EXPECT_FALSE(Auto::canSkipStatus(&latest, nullptr));
  const Status no_map{.LoggedIn = true, .InMapPoll = true};
  // A newer status without a map cannot stand in for an older one with a map, as the map would be
  // lost.
  EXPECT_FALSE(Auto::canSkipStatus(&cases[0].s, &no_map));
}

TEST(AutoPause, TwiceCancelsOnceAndAClosedClientIgnoresIt) {
  AutoParts p;
  std::shared_ptr<Auto> c = p.Make();
  c->SetPaused(true);
  // Repeats the current state, so it must log nothing and the count below stays at 1.
  c->SetPaused(true);
  EXPECT_EQ(p.Count("setPaused(true)"), 1u);
  c->SetPaused(false);
  EXPECT_EQ(p.Count("setPaused(false)"), 1u);
  c->Shutdown();
  c->SetPaused(true);
  EXPECT_EQ(p.Count("setPaused(true)"), 1u);
}

TEST(AutoPause, StartPausedTasksWaitForUnpause) {
  AutoParts p;
  p.opts.SkipStartForTests = false;
  p.opts.StartPaused = true;
  std::shared_ptr<Auto> c = p.Make();
  for (const char* r : {"authRoutine", "mapRoutine", "updateRoutine"}) {
    EXPECT_TRUE(p.WaitLog(std::string(r) + ": awaiting unpause")) << r;
  }
  // The login task logs its state only after passing the pause gate, so no such line may exist
  // yet.
  EXPECT_EQ(p.Count("authRoutine: loggedIn="), 0u);
  c->SetPaused(false);
  EXPECT_TRUE(p.WaitLog("[v1] authRoutine: loggedIn=false; goal=nil paused=false"));
  EXPECT_TRUE(p.WaitLog("[v1] mapRoutine: loggedIn=false"));
  c->Shutdown();
  // Counted without waiting: Shutdown returns after the three tasks have ended, so their exit
  // lines are already in the log.
  for (const char* r : {"authRoutine: exiting", "mapRoutine: exiting", "updateRoutine: exiting"}) {
    EXPECT_EQ(p.Count(r), 1u) << r;
  }
}

TEST(AutoPause, ShutdownWakesPausedTasks) {
  AutoParts p;
  p.opts.SkipStartForTests = false;
  p.opts.StartPaused = true;
  std::shared_ptr<Auto> c = p.Make();
  ASSERT_TRUE(p.WaitLog("updateRoutine: awaiting unpause"));
  // Shuts down without unpausing first. The tasks must leave the gate by themselves, or Shutdown
  // would wait for them forever; the login task must also leave without starting a round, which
  // the last count checks.
  c->Shutdown();
  EXPECT_EQ(p.Count("Client.Shutdown done."), 1u);
  EXPECT_EQ(p.Count("[v1] authRoutine: loggedIn="), 0u);
}

TEST(AutoStatuses, MapOutsideThePollIsDropped) {
  AutoParts p;
  auto obs = std::make_shared<RecordingObserver>();
  std::shared_ptr<Auto> c = p.MakeLoggedIn(obs);
  // Sent before any full map has arrived, so the poll does not count as running: the status is
  // delivered, but without its map and persist.
  c->sendStatus("test", Error(), "", SomeMap("a"));
  backoff::Backoff bo("mapRoutine", logger::Discard, kSecond);
  // A full map marks the client as being in the poll, so this status keeps both the map and the
  // persist.
  mapRoutineState(c, &bo).UpdateFullNetmap(SomeMap("b"));
  ASSERT_TRUE(obs->WaitFor(2));
  const std::vector<Status> got = obs->Statuses();
  EXPECT_EQ(got[0].NetMap, nullptr);
  EXPECT_FALSE(got[0].Persist.Valid());
  EXPECT_TRUE(got[0].LoggedIn);
  EXPECT_FALSE(got[0].InMapPoll);
  ASSERT_NE(got[1].NetMap, nullptr);
  EXPECT_EQ(got[1].NetMap->Domain, "b");
  EXPECT_TRUE(got[1].Persist.Valid());
  EXPECT_TRUE(got[1].InMapPoll);
  c->Shutdown();
}

TEST(AutoStatuses, MapStatusesBehindASlowJobSkipTheOlder) {
  for (const bool disable : {false, true}) {
    AutoParts p;
    p.opts.ControlKnobs = std::make_shared<controlknobs::Knobs>();
    p.opts.ControlKnobs->DisableSkipStatusQueue = disable;
    auto obs = std::make_shared<RecordingObserver>();
    std::shared_ptr<Auto> c = p.MakeLoggedIn(obs);
    backoff::Backoff bo("mapRoutine", logger::Discard, kSecond);
    mapRoutineState mrs(c, &bo);
    // The counters are shared by the whole process, so the test compares differences rather than
    // absolute values.
    const int64_t skippable = metrics().AutoStatusQueueSkippable->Value();
    const int64_t skipped = metrics().AutoStatusQueueSkipped->Value();

    // The held "busy" call occupies the queue's worker while "a", "e" and "b" line up behind it.
    // When "a" gets its turn, "b" is already the latest status and replaces it. "e" carries an
    // error and must be delivered, and "b" is the latest itself. That leaves three deliveries, or
    // four with skipping disabled.
    obs->Hold();
    c->sendStatus("first", Error::New("busy"), "", nullptr);
    ASSERT_TRUE(obs->WaitFor(1));
    mrs.UpdateFullNetmap(SomeMap("a"));
    c->sendStatus("err", Error::New("e"), "", SomeMap("e"));
    mrs.UpdateFullNetmap(SomeMap("b"));
    obs->Release();
    ASSERT_TRUE(obs->WaitFor(disable ? 4 : 3));
    // Shutting down before reading means no further call can arrive, so a surplus delivery cannot
    // slip in after the comparison.
    c->Shutdown();
    std::vector<std::string> maps;
    // Names a status by its map, or by its error text if it has none; "e" therefore reads the same
    // either way.
    for (const Status& s : obs->Statuses()) maps.push_back(s.NetMap ? s.NetMap->Domain : (s.Err ? s.Err.Message() : ""));
    const std::vector<std::string> want =
        disable ? std::vector<std::string>{"busy", "a", "e", "b"} : std::vector<std::string>{"busy", "e", "b"};
    EXPECT_EQ(maps, want) << disable;
    // "a" counts as skippable in both runs, while the skipped counter moves only when the knob
    // lets the job be dropped.
    EXPECT_EQ(metrics().AutoStatusQueueSkippable->Value() - skippable, 1) << disable;
    EXPECT_EQ(metrics().AutoStatusQueueSkipped->Value() - skipped, disable ? 0 : 1) << disable;
  }
}

TEST(AutoDeltas, NotAppliedBeforeTheFirstMapOrWithoutTheInterface) {
  AutoParts p;
  auto plain = std::make_shared<RecordingObserver>();
  std::shared_ptr<Auto> c = p.MakeLoggedIn(plain);
  backoff::Backoff bo("mapRoutine", logger::Discard, kSecond);
  mapRoutineState mrs(c, &bo);
  mrs.UpdateFullNetmap(SomeMap("a"));
  // The full map is in, so the refusal comes from the observer, which does not implement
  // NetmapDeltaUpdater.
  EXPECT_FALSE(mrs.UpdateNetmapDelta({}));
  c->Shutdown();

  AutoParts q;
  auto delta = std::make_shared<DeltaObserver>(Duration::zero());
  std::shared_ptr<Auto> d = q.MakeLoggedIn(delta);
  mapRoutineState mrs2(d, &bo);
  // Here the observer could apply deltas, but the poll has no full map yet for them to build on.
  EXPECT_FALSE(mrs2.UpdateNetmapDelta({}));
  mrs2.UpdateFullNetmap(SomeMap("a"));
  EXPECT_TRUE(mrs2.UpdateNetmapDelta({}));
  // DeltaObserver takes deltas but not packet filters, so this is refused even with the map in
  // place.
  EXPECT_FALSE(mrs2.UpdatePacketFilter({}, {}));
  d->Shutdown();
}

TEST(AutoDeltas, ASlowObserverIsNotAwaitedPastTwoSeconds) {
  AutoParts p;
  auto obs = std::make_shared<DeltaObserver>(3 * kSecond);
  std::shared_ptr<Auto> c = p.MakeLoggedIn(obs);
  backoff::Backoff bo("mapRoutine", logger::Discard, kSecond);
  mapRoutineState mrs(c, &bo);
  // Without this first map the delta would be refused at once and the elapsed time below would
  // fall short of 2 s.
  mrs.UpdateFullNetmap(SomeMap("a"));
  const Time t0 = Time::Now();
  EXPECT_FALSE(mrs.UpdateNetmapDelta({}));
  // Checks the lower bound only; the observer's 3 s delay is what pushes the wait to its limit,
  // and a busy machine may take longer.
  EXPECT_GE(Time::Now().Sub(t0), 2 * kSecond);
  // The job still runs to its end.
  EXPECT_EQ(Select(Recv(obs->done_), Recv(Chan<Unit>())), 0);
  c->Shutdown();
}

TEST(AutoShutdown, SecondIsANoOpAndQueuedStatusesAreDropped) {
  AutoParts p;
  auto obs = std::make_shared<RecordingObserver>();
  p.opts.Observer = obs;
  std::shared_ptr<Auto> c = p.Make();
  obs->Hold();
  c->sendStatus("first", Error::New("one"), "", nullptr);
  ASSERT_TRUE(obs->WaitFor(1));
  c->sendStatus("second", Error::New("two"), "", nullptr);
  // Shutdown waits for the observer call in progress: its owner may go as
  // soon as it returns.
  DoneChan returned(0);
  // Runs on a task of its own, because it blocks until the held observer call ends and this test
  // is what releases that call.
  Task shutdown = Go("shutdown", [&] {
    c->Shutdown();
    returned.Close();
  });
  ASSERT_TRUE(p.WaitLog("client.Shutdown ..."));
  Unit u;
  EXPECT_FALSE(returned.TryRecv(&u));
  // Has to come before the Join, which would otherwise wait forever.
  obs->Release();
  shutdown.Join();
  c->Shutdown();
  EXPECT_EQ(p.Count("client.Shutdown ..."), 1u);
  EXPECT_EQ(c->Logout(Background()), ErrClientClosed());
  EXPECT_EQ(ErrClientClosed().Message(), "client closed");
  c->sendStatus("late", Error::New("three"), "", nullptr);
  c.reset();  // waits for the queue's worker
  // "two" was queued before the shutdown and "three" sent after it; neither may reach the
  // observer.
  ASSERT_EQ(obs->Statuses().size(), 1u);
  EXPECT_EQ(obs->Statuses()[0].Err.Message(), "one");
}

// The observer shuts the client down from its own call.
class ShuttingObserver final : public Observer {
 public:
  // Closes done only after Shutdown has returned. If Shutdown waited for the call it was made
  // from, done would stay open and the test's Select would end on the timeout with index 1.
  void SetControlClientStatus(Client& c, Status) override {
    c.Shutdown();
    done.Close();
  }
  DoneChan done = DoneChan(0);
};

TEST(AutoShutdown, FromInsideTheObserver) {
  AutoParts p;
  // Real tasks run here, so the nested Shutdown has to end them too, not just close the queue.
  p.opts.SkipStartForTests = false;
  auto obs = std::make_shared<ShuttingObserver>();
  p.opts.Observer = obs;
  std::shared_ptr<Auto> c = p.Make();
  c->sendStatus("x", Error::New("x"), "", nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), kAutoTestWait);
  EXPECT_EQ(Select(Recv(obs->done), Recv(ctx.Done())), 0);
  cancel();
  EXPECT_EQ(p.Count("Client.Shutdown done."), 1u);
  // The last reference goes with the delivery job on the queue's worker.
  c.reset();
}

TEST(AutoUpdates, OnlyChangesRecordAGeneration) {
  AutoParts p;
  std::shared_ptr<Auto> c = p.Make();
  corvcfg::Hostinfo hi;
  hi.Hostname = "a";
  c->SetHostinfo(hi);
  const int64_t gen = c->lastUpdateGenForTest();
  EXPECT_GT(gen, 0);
  // This call and the three after it set what the client already holds, so none may record a
  // generation and cause a needless update.
  c->SetHostinfo(hi);
  c->SetQKAHead("");
  c->SetIPForwardingBroken(false);
  c->UpdateEndpoints({});
  EXPECT_EQ(c->lastUpdateGenForTest(), gen);
  c->SetQKAHead("head");
  // Checks for growth rather than an exact step, since the order of generations is what counts.
  EXPECT_GT(c->lastUpdateGenForTest(), gen);
  const int64_t gen2 = c->lastUpdateGenForTest();
  c->SetDiscoPublicKey(key::DiscoPublic());
  EXPECT_GT(c->lastUpdateGenForTest(), gen2);
  c->Shutdown();
}

TEST(AutoLogin, GoalStatesAndAuthCantContinue) {
  AutoParts p;
  std::shared_ptr<Auto> c = p.Make();
  // Neither logged in nor given a goal, the login task has nothing to work on. Login sets a goal
  // and turns the answer to false; with the tasks unstarted, that goal stays pending and no server
  // is dialled.
  EXPECT_TRUE(c->AuthCantContinue());
  c->Login(LoginInteractive);
  EXPECT_FALSE(c->AuthCantContinue());
  EXPECT_EQ(p.Count("client.Login(2)"), 1u);
  EXPECT_GT(c->ClientID(), 0);
  c->Shutdown();
  c->Login(LoginDefault);  // closed: nothing
  EXPECT_FALSE(c->AuthCantContinue());
}

TEST(AutoDeathTest, LoginOnATaintedClientStops) {
  // This style runs the test binary again for the death check instead of only forking, which
  // matters because the client may already have threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AutoParts p;
  p.opts.ServerURL = "https://" + defaultControlHost();
  // Must be set before Make. It is reset again before Login, yet panicOnUse still holds, so the
  // decision is taken while the client is being built and later tests are not affected.
  envknob::Setenv("QV_PANIC_IF_HIT_MAIN_CONTROL", "true");
  std::shared_ptr<Auto> c = p.Make();
  envknob::Setenv("QV_PANIC_IF_HIT_MAIN_CONTROL", "");
  ASSERT_TRUE(c->direct().panicOnUse());
  EXPECT_DEATH(c->Login(LoginDefault), "tainted client");
  // The death happened in the child process, so the client in this one is still alive and has to
  // be shut down.
  c->Shutdown();
}

}  // namespace
}  // namespace halvern::controlclient
