/*
 * Drives the health tracker on a fake clock and checks what it publishes, reports and logs. The
 * main fixture puts a tracker, a recording client and a marker publisher on one event bus. Tests
 * feed facts in through the setters, move time with Advance, and then look at two outputs: the
 * Changes on the bus, collected by Drain, and the current view from CurrentState, Strings and
 * IsUnhealthy. Several setters only store a fact, so tests often call another method afterwards to
 * make the tracker evaluate. Warnables and debug handlers live in process-wide tables shared by
 * the tests, while each fixture gets a fresh tracker.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "envknob/envknob.h"
#include "health/warnings.h"
#include "metrics/metricstest/metricstest.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "version/version.h"

namespace halvern::health {
namespace {

// Test Warnables, registered once per process.
const Warnable* Delayed() {
  // The function-local static limits registration to the first call, which matters because
  // Register aborts on a code it has already seen. It also keeps the pointer the same, and tests
  // compare Change.Warnable against it.
  static const Warnable* w = Register(Warnable{
      .Code = "test-delayed",
      .Title = "Delayed",
      .Text = [](const Args& a) { return "delayed: " + (a.count("n") ? a.at("n") : std::string()); },
      .Severity = "low",
      .MapDebugFlag = "aaa-delayed-flag",
      .TimeToVisible = 10 * kSecond,
  });
  return w;
}

const Warnable* Parent() {
  static const Warnable* w = Register(
      Warnable{.Code = "test-parent", .Title = "Parent", .Text = StaticMessage("parent down"), .Severity = "high"});
  return w;
}

const Warnable* Child() {
  // Calling Parent() inside the initializer registers the parent before the child that points to
  // it, whichever of the two a test asks for first.
  static const Warnable* w = Register(Warnable{.Code = "test-child",
                                               .Title = "Child",
                                               .Text = StaticMessage("child down"),
                                               .Severity = "medium",
                                               .DependsOn = {Parent()},
                                               .ImpactsConnectivity = true});
  return w;
}

// Marks a point in the bus order: everything the tracker published before it
// has reached the recorder once the marker has.
struct Flush {
  // Matches a marker to the Drain call that sent it.
  int n = 0;
};

// A clock whose timers cannot be stopped, as when a timer function is already
// running and waiting for the tracker's lock.
class UnstoppableClock final : public qvtime::Clock {
 public:
  explicit UnstoppableClock(std::shared_ptr<qvtime::FakeClock> c) : c_(std::move(c)) {}
  // Forwards to the fake clock, so the function still runs when Advance reaches its time, but
  // hands back a controller whose Stop has no effect. The counter shows how often the tracker
  // armed a timer.
  std::shared_ptr<qvtime::TimerController> AfterFunc(Duration d, std::function<void()> f) override {
    ++after_funcs;
    return std::make_shared<Ctl>(c_->AfterFunc(d, std::move(f)));
  }
  qvtime::Ticker NewTicker(Duration d) override { return c_->NewTicker(d); }
  qvtime::Timer NewTimer(Duration d) override { return c_->NewTimer(d); }
  Time Now() override { return c_->Now(); }
  Duration Since(Time t) override { return c_->Since(t); }
  // Counts armings, not firings. A test can therefore prove that a timer function ran without
  // arming another one.
  std::atomic<int> after_funcs{0};

 private:
  struct Ctl final : qvtime::TimerController {
    explicit Ctl(std::shared_ptr<qvtime::TimerController> c) : c(std::move(c)) {}
    bool Reset(Duration d) override { return c->Reset(d); }
    // Reports false and leaves the wrapped timer alone, so the callback stays pending and will
    // fire. The tracker has to recognise by itself that such a call is out of date.
    bool Stop() override { return false; }
    std::shared_ptr<qvtime::TimerController> c;
  };
  std::shared_ptr<qvtime::FakeClock> c_;
};

// Holds one tracker per test together with the means to observe it. Fake time moves only through
// clock_, so nothing becomes due while a test is merely checking values.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(clock_); }
  // Kept apart from SetUp so that a derived fixture can hand the tracker another clock while
  // clock_ still drives the time.
  void Start(std::shared_ptr<qvtime::Clock> clock) {
    bus_ = eventbus::Bus::New();
    recorder_ = bus_->Client("test.Recorder");
    // Both subscriptions exist before the tracker is created, so nothing it publishes can come too
    // early to be recorded.
    changes_ = eventbus::Subscribe<Change>(recorder_);
    flushes_ = eventbus::Subscribe<Flush>(recorder_);
    flush_pub_ = eventbus::Publish<Flush>(bus_->Client("test.Flusher"));
    t_ = NewTracker(bus_, std::move(clock));
  }
  void TearDown() override {
    // The bus is closed first and only then is the tracker's shutdown awaited. Tests that shut
    // down by themselves have already made both calls, so each must tolerate being made again
    // here.
    bus_->Close();
    t_.WaitShutdownForTest();
  }

  // The Changes published since the last call.
  std::vector<Change> Drain() {
    // A new number for each call lets the loop tell its own marker from an older one.
    flush_pub_->Publish(Flush{++flush_n_});
    std::vector<Change> out;
    // The limit does not depend on clock_, which stands still during the wait. A lost marker thus
    // ends in a test failure instead of a hang.
    auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
    for (;;) {
      Change c;
      Flush f;
      // The result is the position of the case that was ready: 0 for a Change, 1 for a marker,
      // anything else for the timeout.
      switch (Select(Recv(changes_->Events(), &c), Recv(flushes_->Events(), &f), Recv(ctx.Done()))) {
        case 0:
          out.push_back(std::move(c));
          break;
        case 1:
          // A smaller number can only be left over from a Drain that gave up waiting. It is
          // skipped, because Changes published after it may still be on their way.
          if (f.n == flush_n_) {
            cancel();
            return out;
          }
          break;
        default:
          ADD_FAILURE() << "the flush marker never arrived";
          return out;
      }
    }
  }

  // The Changes about w since the last Drain.
  std::vector<Change> DrainFor(const Warnable* w) {
    // This empties the whole record: Changes about other Warnables are thrown away and a later
    // Drain will not see them.
    std::vector<Change> all = Drain(), out;
    for (Change& c : all) {
      if (c.Warnable == w) out.push_back(std::move(c));
    }
    return out;
  }

  // Gives the codes a user would be shown, so problems that are still delayed or hidden by a
  // dependency are absent. Missing Warnings count as an empty list.
  std::vector<std::string> Reported() {
    std::vector<std::string> codes;
    State st = t_.CurrentState();
    if (st.Warnings) {
      for (const auto& [code, us] : *st.Warnings) codes.push_back(code);
    }
    return codes;
  }

  // Everything in order: running, in a map poll, connected to home relay 1.
  void Healthy() {
    // The relay and map poll facts go in before the backend state. SubsystemErrors shows stored
    // facts turning into warnings once that state arrives, so the first evaluation here already
    // finds everything in place. The frame noted at the end starts the relay's silence at the
    // current time.
    t_.GotStreamedMapResponse();
    t_.SetMagicSockZUZUHome(1, false);
    t_.SetZUZURegionConnectedState(1, true);
    t_.SetZUZUMap({{1, "Frankfurt"}, {2, "Tokyo"}});
    t_.SetIPNState("Running", true);
    t_.NoteZUZURegionReceivedFrame(1);
  }

  void Advance(Duration d) { clock_->Advance(d); }

  // Set by an initializer so that it exists when SetUp passes it to Start.
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> recorder_;
  std::shared_ptr<eventbus::Subscriber<Change>> changes_;
  std::shared_ptr<eventbus::Subscriber<Flush>> flushes_;
  std::shared_ptr<eventbus::Publisher<Flush>> flush_pub_;
  int flush_n_ = 0;
  // Default-constructed, and so an absent tracker, until Start assigns a real one. Being declared
  // last, it is destroyed before the subscribers, the bus and the clock.
  Tracker t_;
};

// ---- visibility, repeats, dependencies ----

TEST_F(HealthTest, SetAndClearInsideTheDelayEmitNothing) {
  t_.SetUnhealthy(Delayed(), {{"n", "1"}});
  // At 9 of the 10 seconds the problem already counts as unhealthy, though it is not shown.
  // IsUnhealthy ignores the delay, whereas Strings and the bus respect it.
  Advance(9 * kSecond);
  EXPECT_TRUE(t_.IsUnhealthy(Delayed()));
  t_.SetHealthy(Delayed());
  // Moves to 19 seconds, past the 10-second mark at which the pending timer would have announced
  // the problem.
  Advance(10 * kSecond);
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(t_.IsUnhealthy(Delayed()));
}

TEST_F(HealthTest, LastingProblemAppearsOnceWhenVisible) {
  const Time start = clock_->Now();
  t_.SetUnhealthy(Delayed(), {{"n", "1"}});
  // Stops at 9.999 seconds, where nothing may show yet. The next millisecond reaches exactly 10
  // seconds, which is enough for the problem to appear.
  Advance(10 * kSecond - kMillisecond);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(t_.Strings().empty());
  Advance(kMillisecond);
  std::vector<Change> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].WarnableChanged);
  EXPECT_FALSE(got[0].ControlHealthChanged);
  EXPECT_EQ(got[0].Warnable, Delayed());
  ASSERT_TRUE(got[0].UnhealthyState.has_value());
  EXPECT_EQ(got[0].UnhealthyState->Text, "delayed: 1");
  EXPECT_EQ(got[0].UnhealthyState->ETag, "");  // events carry no ETag
  // The record carries the moment the problem was set, not the moment it became visible ten
  // seconds later.
  EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(start));
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"delayed: 1"});

  // Clearing a shown problem announces it with no record.
  t_.SetHealthy(Delayed());
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Warnable, Delayed());
  EXPECT_FALSE(got[0].UnhealthyState.has_value());
}

TEST_F(HealthTest, SecondSetBeforeVisibilityReplacesThePendingChange) {
  const Time start = clock_->Now();
  t_.SetUnhealthy(Delayed(), {{"n", "1"}});
  Advance(3 * kSecond);
  t_.SetUnhealthy(Delayed(), {{"n", "2"}});
  // The delay counts from the first set, so at 3 + 7 = 10 seconds the second set is due as well.
  Advance(7 * kSecond);  // both timers would be due now
  // Goes on to 30 seconds. Had the second set started a new delay, its Change would come at 13
  // seconds and be found here as an extra one.
  Advance(20 * kSecond);
  std::vector<Change> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UnhealthyState->Args, (Args{{"n", "2"}}));
  EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(start));
  // A leftover visibility timer would make this two.
  EXPECT_EQ(clock_->PendingTimers(), 1u);  // only the self-check
}

TEST_F(HealthTest, RepeatsKeepBrokenSince) {
  const Time start = clock_->Now();
  t_.SetUnhealthy(Parent(), {{"x", "1"}});
  EXPECT_EQ(Drain().size(), 1u);
  Advance(kMinute);
  // Parent has no delay, so each accepted change is published at once. The same arguments again
  // are not a change and publish nothing.
  t_.SetUnhealthy(Parent(), {{"x", "1"}});
  EXPECT_TRUE(Drain().empty());
  t_.SetUnhealthy(Parent(), {{"x", "2"}});
  std::vector<Change> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  // New arguments do publish, yet the problem keeps its original start from one minute earlier.
  EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(start));
  EXPECT_EQ(got[0].UnhealthyState->Args, (Args{{"x", "2"}}));
}

TEST_F(HealthTest, DependencyHidesTheDependent) {
  t_.SetUnhealthy(Child(), {});
  EXPECT_EQ(Reported(), std::vector<std::string>{"test-child"});
  t_.SetUnhealthy(Parent(), {});
  EXPECT_EQ(Reported(), std::vector<std::string>{"test-parent"});
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"parent down"});
  // Hiding affects only what is reported. The child remains unhealthy underneath, which is why it
  // returns below as soon as the parent clears, without being set again.
  EXPECT_TRUE(t_.IsUnhealthy(Child()));
  t_.SetHealthy(Parent());
  EXPECT_EQ(Reported(), std::vector<std::string>{"test-child"});

  State st = t_.CurrentState();
  const UnhealthyState& child = st.Warnings->at("test-child");
  // Warming up is listed last but takes no part in hiding.
  EXPECT_EQ(child.DependsOn, (std::vector<std::string>{"test-parent", "warming-up"}));
  EXPECT_TRUE(child.ImpactsConnectivity);
  EXPECT_EQ(child.Severity, "medium");
  EXPECT_EQ(child.Title, "Child");
}

TEST_F(HealthTest, DelayedProblemHasItsDebugFlagAtOnce) {
  // The check returns true when forwarding is broken: true raises ip-forwarding-off, and false
  // clears it further down.
  t_.SetIPForwardingCheck([] { return true; });  // evaluated alone, before any backend state
  t_.SetUnhealthy(Delayed(), {});
  // The caller's flags keep their order at the front and the tracker's own follow them. The
  // delayed problem contributes its flag although its 10 seconds have not begun to pass, so
  // Reported does not list it yet.
  EXPECT_EQ(t_.AppendWarnableDebugFlags({"z", "m"}),
            (std::vector<std::string>{"z", "m", "aaa-delayed-flag", "warn-ip-forwarding-off"}));
  EXPECT_EQ(Reported(), std::vector<std::string>{"ip-forwarding-off"});
  t_.SetIPForwardingCheck([] { return false; });
  EXPECT_EQ(t_.AppendWarnableDebugFlags({}), std::vector<std::string>{"aaa-delayed-flag"});
}

// ---- subsystem errors ----

TEST_F(HealthTest, SubsystemErrors) {
  // Follows an error on its way through the tracker. RouterHealth returns the stored error
  // straight away, while the warning is derived from it only by an evaluation.
  t_.SetRouterHealth(Error::New("no route"));
  EXPECT_FALSE(t_.IsUnhealthy(SubsystemWarnable(kSysRouter)));  // nothing derived before a backend state
  Healthy();
  EXPECT_TRUE(t_.IsUnhealthy(SubsystemWarnable(kSysRouter)));
  EXPECT_EQ(t_.CurrentState().Warnings->at("router").Text, "no route");

  // Another error over an error is stored, not shown until the next evaluation.
  t_.SetErr(kSysRouter, Error::New("still no route"));
  EXPECT_EQ(t_.RouterHealth().Message(), "still no route");
  EXPECT_EQ(t_.CurrentState().Warnings->at("router").Text, "no route");
  // Stands for any event that makes the tracker evaluate; many tests below use it for that alone.
  // The stored error now reaches the warning under the LegacyError argument.
  t_.NoteMapRequestHeard();
  EXPECT_EQ(t_.CurrentState().Warnings->at("router").Args, (Args{{"LegacyError", "still no route"}}));

  // An empty Error means healthy. Unlike replacing one error with another, clearing takes effect
  // without a further call.
  t_.SetRouterHealth(Error());
  EXPECT_FALSE(t_.IsUnhealthy(SubsystemWarnable(kSysRouter)));
  EXPECT_FALSE(t_.RouterHealth());
}

TEST(HealthDeathTest, RegistrationAndSubsystemMistakesAbort) {
  // In this style the child process runs the test binary anew instead of continuing after a bare
  // fork, which suits code that may have threads running. Statements before a death check run in
  // that child too, so test-once is already registered when the second attempt is made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The code dns is taken because the subsystem Warnables are registered before any test asks for
  // them.
  EXPECT_DEATH(Register(Warnable{.Code = "dns"}), "health: a Warnable with code \"dns\" was already registered");
  Register(Warnable{.Code = "test-once"});
  EXPECT_DEATH(Register(Warnable{.Code = "test-once"}), "already registered");
  EXPECT_DEATH(SubsystemWarnable("bogus"), "health: no Warnable for Subsystem \"bogus\"");
  // The backend state has to be set before the bad name. Without one, the error would only be
  // stored and no Warnable looked up for it, as SubsystemErrors shows for the router.
  EXPECT_DEATH(
      {
        auto bus = eventbus::Bus::New();
        Tracker t = NewTracker(bus, qvtime::FakeClock::New());
        t.SetIPNState("Running", true);
        t.GotStreamedMapResponse();
        t.SetMagicSockZUZUHome(0, true);
        t.SetErr("bogus", Error::New("x"));
      },
      "health: no Warnable for Subsystem \"bogus\"");
  // An absent tracker ignores most calls, as NilTrackerTest shows, but this one aborts.
  EXPECT_DEATH(Tracker().SetMetricsRegistry(nullptr), "SetMetricsRegistry needs a tracker");
  EXPECT_DEATH(NewTracker(nullptr), "no eventbus set");
}

// ---- built-in warnings and their thresholds ----

TEST_F(HealthTest, WarmingUp) {
  t_.SetIPNState("Starting", true);
  EXPECT_TRUE(t_.IsUnhealthy(WarmingUpWarnable()));
  // Its own list is empty, whereas the record of another Warnable, such as Child, names warming-up
  // at the end.
  EXPECT_EQ(t_.CurrentState().Warnings->at("warming-up").DependsOn, std::vector<std::string>{});
  // One nanosecond short of 5 seconds the warm-up still holds. Reaching exactly 5 seconds ends it
  // with no setter called, because the tracker's own timer evaluates.
  Advance(5 * kSecond - kNanosecond);
  EXPECT_TRUE(t_.IsUnhealthy(WarmingUpWarnable()));
  Advance(kNanosecond);  // the 5-second timer
  EXPECT_FALSE(t_.IsUnhealthy(WarmingUpWarnable()));

  // Turning off and on again begins a new warm-up, even though the first one had run out.
  t_.SetIPNState("Stopped", false);
  t_.SetIPNState("Starting", true);
  EXPECT_TRUE(t_.IsUnhealthy(WarmingUpWarnable()));
  // Reaching Running ends the warm-up early; no time has passed since Starting.
  t_.SetIPNState("Running", true);
  EXPECT_FALSE(t_.IsUnhealthy(WarmingUpWarnable()));
}

TEST_F(HealthTest, WantRunningFalseStopsTheLaterSteps) {
  Healthy();
  t_.SetAuthRoutineInError(Error::New("bad credentials"));
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"You are logged out. The last login error was: bad credentials"});
  t_.SetIPNState("Stopped", false);
  EXPECT_TRUE(t_.IsUnhealthy(IPNStateWarnable()));
  EXPECT_EQ(t_.CurrentState().Warnings->at("wantrunning-false").Args, (Args{{"State", "Stopped"}}));
  // Later steps keep their state: the login problem stays (hidden behind
  // wantrunning-false), the map poll is not looked at.
  EXPECT_TRUE(t_.IsUnhealthy(LoginStateWarnable()));
  t_.SetOutOfPollNetMap();
  // A minute out of the map poll is well beyond the 10 seconds that MapPollThreshold needs, and
  // the next call evaluates, yet no warning follows while running is not wanted.
  Advance(kMinute);
  t_.NoteMapRequestHeard();
  EXPECT_FALSE(t_.IsUnhealthy(NotInMapPollWarnable()));
  EXPECT_FALSE(t_.IsUnhealthy(MapResponseTimeoutWarnable()));
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"Corvane is stopped."});
}

TEST_F(HealthTest, LoginErrorWrappingACancellation) {
  Healthy();
  // The cancellation is found through the wrapping, and its message is left out of the text.
  // Compare "bad credentials" in the previous test, which is quoted.
  t_.SetAuthRoutineInError(Errorf("login: %w", ErrContextCanceled()));
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"You are logged out."});
  t_.SetAuthRoutineInError(Error());
  EXPECT_FALSE(t_.IsUnhealthy(LoginStateWarnable()));
}

TEST_F(HealthTest, MapPollThreshold) {
  Healthy();
  // Starts the count. At exactly 10 seconds all is still well, and one millisecond later the
  // problem begins, so the time must be exceeded and not just reached.
  t_.SetOutOfPollNetMap();
  const Time ended = clock_->Now();
  struct Step {
    Duration at;
    bool want;
  };
  for (Step s : {Step{9 * kSecond, false}, Step{10 * kSecond, false}, Step{10 * kSecond + kMillisecond, true}}) {
    // Steps are measured from the end of the poll, so only the difference is advanced: 9 seconds,
    // then 1 second, then 1 millisecond.
    Advance(ended.Add(s.at).Sub(clock_->Now()));
    // Makes the tracker evaluate without counting as a map response. It also keeps the home relay
    // from seeming silent, which would add a warning of its own over the 480 seconds below.
    t_.NoteZUZURegionReceivedFrame(1);
    EXPECT_EQ(t_.IsUnhealthy(NotInMapPollWarnable()), s.want) << FormatDuration(s.at);
  }
  // Shown 480 seconds after it began.
  const Time began = clock_->Now();
  // The problem began 10.001 seconds after the poll ended, so it becomes visible at 490.001
  // seconds. BrokenSince gives the time it was detected, not the end of the poll.
  Advance(480 * kSecond - kNanosecond);
  t_.NoteZUZURegionReceivedFrame(1);
  EXPECT_TRUE(t_.Strings().empty());
  Advance(kNanosecond);
  EXPECT_EQ(t_.Strings(),
            std::vector<std::string>{"Unable to connect to the Corvane coordination server to synchronize the state "
                                     "of your corvnet. Peer reachability might degrade over time."});
  EXPECT_TRUE(t_.CurrentState().Warnings->at("not-in-map-poll").BrokenSince->Equal(began));
}

TEST_F(HealthTest, MapResponseThreshold) {
  Healthy();
  const Time last = clock_->Now();
  struct Step {
    Duration at;
    bool want;
  };
  // No warning at 125.499 seconds but one at 125.5, with 2m6s in the text. The values fit a
  // silence rounded to whole seconds, here 125 and then 126, that has to exceed 125.
  for (Step s : {Step{125 * kSecond, false}, Step{125 * kSecond + 499 * kMillisecond, false},
                 Step{125 * kSecond + 500 * kMillisecond, true}}) {
    Advance(last.Add(s.at).Sub(clock_->Now()));
    // Hearing a map request evaluates but does not reset the silence; only a map response does
    // that, as the end of the test shows.
    t_.NoteMapRequestHeard();
    EXPECT_EQ(t_.IsUnhealthy(MapResponseTimeoutWarnable()), s.want) << FormatDuration(s.at);
  }
  EXPECT_EQ(t_.CurrentState().Warnings->at("mapresponse-timeout").Text,
            "Corvane hasn't received a network map from the coordination server in 2m6s.");
  t_.GotStreamedMapResponse();
  EXPECT_FALSE(t_.IsUnhealthy(MapResponseTimeoutWarnable()));
}

TEST_F(HealthTest, HomeRelayTimeoutThreshold) {
  Healthy();
  // Healthy noted a frame at the start. One nanosecond before the limit is still fine and the
  // limit itself already warns, unlike the map poll, which must go past its threshold.
  Advance(kZUZUTimeout - kNanosecond);
  // Used here to evaluate while keeping the map responses fresh. It says nothing about the relay,
  // so the silence keeps growing.
  t_.GotStreamedMapResponse();
  EXPECT_FALSE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
  Advance(kNanosecond);
  t_.GotStreamedMapResponse();
  ASSERT_TRUE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
  EXPECT_EQ(t_.CurrentState().Warnings->at("zuzu-timed-out").Text,
            "Corvane hasn't heard from the 'Frankfurt' relay server in 2m5s. The server might be temporarily "
            "unavailable, or your Internet connection might be down.");
  t_.NoteZUZURegionReceivedFrame(1);
  EXPECT_FALSE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
}

TEST_F(HealthTest, NewConnectionCountsSilenceFromWhenItWasMade) {
  t_.GotStreamedMapResponse();
  t_.SetIPNState("Running", true);
  t_.SetMagicSockZUZUHome(7, false);
  // An hour goes by before the connection exists. If silence were counted from any earlier moment,
  // the warning would appear as soon as the relay connects.
  Advance(kHour);
  t_.SetZUZURegionConnectedState(7, true);
  EXPECT_FALSE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
  // Connecting does not pretend that a frame arrived: the received time stays zero while the
  // timeout runs from the connection.
  EXPECT_EQ(t_.GetZUZURegionReceivedTime(7), Time());
  Advance(kZUZUTimeout - kSecond);
  t_.GotStreamedMapResponse();
  EXPECT_FALSE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
  Advance(kSecond);
  t_.GotStreamedMapResponse();
  // The limit is reached exactly, counted from the connection. Region 7 has no name because no
  // relay map was set, so the text falls back to the ID.
  ASSERT_TRUE(t_.IsUnhealthy(ZUZUTimeoutWarnable()));
  EXPECT_EQ(t_.CurrentState().Warnings->at("zuzu-timed-out").Text,
            "Corvane hasn't heard from the home relay server (region ID '7') in 2m5s. The server might be "
            "temporarily unavailable, or your Internet connection might be down.");
}

TEST_F(HealthTest, RelayWarningsRightAfterTurningOn) {
  t_.GotStreamedMapResponse();
  t_.SetMagicSockZUZUHome(1, false);  // known, not connected
  t_.SetIPNState("Starting", true);
  // The home relay is known, so the problem is the missing connection and not a missing home.
  EXPECT_FALSE(t_.IsUnhealthy(NoZUZUHomeWarnable()));
  EXPECT_TRUE(t_.IsUnhealthy(NoZUZUConnectionWarnable()));
  // Re-evaluating does not start the problem anew: it shows 10 s after it began.
  Advance(6 * kSecond);
  // Evaluates at 6 seconds and again at 10. Had the first of these restarted the delay, the
  // warning would not be visible before 16 seconds.
  t_.NoteMapRequestHeard();
  Advance(4 * kSecond);
  t_.NoteMapRequestHeard();
  std::vector<std::string> reported = Reported();
  EXPECT_NE(std::find(reported.begin(), reported.end(), "no-zuzu-connection"), reported.end());
  EXPECT_EQ(t_.CurrentState().Warnings->at("no-zuzu-connection").Text,
            "Corvane could not connect to the relay server with ID '1'. Your Internet connection might be down, or "
            "the server might be temporarily unavailable.");
  EXPECT_EQ(DrainFor(NoZUZUConnectionWarnable()).size(), 1u);
  t_.NoteMapRequestHeard();
  // Evaluating an unchanged problem that is already shown publishes nothing more.
  EXPECT_TRUE(DrainFor(NoZUZUConnectionWarnable()).empty());

  // Homeless after the warm-up: no home relay at all.
  t_.SetMagicSockZUZUHome(0, false);
  EXPECT_TRUE(t_.IsUnhealthy(NoZUZUHomeWarnable()));
  EXPECT_FALSE(t_.IsUnhealthy(NoZUZUConnectionWarnable()));
  // With home 0, false as the second argument raises the warning and true accepts having no home
  // relay.
  t_.SetMagicSockZUZUHome(0, true);
  EXPECT_FALSE(t_.IsUnhealthy(NoZUZUHomeWarnable()));
}

TEST_F(HealthTest, NetworkDownHidesRelayProblems) {
  Healthy();
  t_.SetMagicSockZUZUHome(0, false);
  t_.SetAnyInterfaceUp(false);
  // Ten seconds cover both delays, 5 for network-status and 10 for no-zuzu-home. The relay problem
  // is therefore missing from the report because of the dependency and not because it is too
  // young.
  Advance(10 * kSecond);
  EXPECT_TRUE(t_.IsUnhealthy(NoZUZUHomeWarnable()));
  EXPECT_EQ(Reported(), std::vector<std::string>{"network-status"});
  t_.SetAnyInterfaceUp(true);
  // The relay problem appears at once, since its own delay had run out while it was hidden.
  EXPECT_EQ(Reported(), std::vector<std::string>{"no-zuzu-home"});
}

TEST_F(HealthTest, SeveralRegionsAndServersGiveOneStableWarning) {
  Healthy();
  // One Warnable covers all regions and another all TLS servers, so one entry is picked for each
  // text: here region 3 over 2 and b.example over a.example.
  t_.SetZUZURegionHealth(3, "overloaded");
  t_.SetZUZURegionHealth(2, "restarting");
  t_.SetTLSConnectionError("b.example", Error::New("bad cert"));
  t_.SetTLSConnectionError("a.example", Error::New("expired"));
  t_.NoteMapRequestHeard();
  State st = t_.CurrentState();
  EXPECT_EQ(st.Warnings->at("zuzu-region-error").Text, "The relay server #3 is reporting an issue: overloaded");
  EXPECT_EQ(st.Warnings->at("tls-connection-failed").Text,
            "Corvane could not establish an encrypted connection with '\"b.example\"': bad cert");
  Drain();
  // The pick must come out the same on every evaluation. If it alternated, the arguments would
  // differ each time and each evaluation would publish a Change.
  for (int i = 0; i < 3; ++i) t_.NoteMapRequestHeard();
  EXPECT_TRUE(Drain().empty());

  // With region 3 cleared the warning stays and moves on to region 2, without a further evaluating
  // call.
  t_.SetZUZURegionHealth(3, "");
  EXPECT_EQ(t_.CurrentState().Warnings->at("zuzu-region-error").Args,
            (Args{{"error", "restarting"}, {"zuzu-region-id", "2"}}));
  t_.SetZUZURegionHealth(2, "");
  t_.SetTLSConnectionError("a.example", Error());
  t_.SetTLSConnectionError("b.example", Error());
  t_.NoteMapRequestHeard();
  EXPECT_FALSE(t_.IsUnhealthy(ZUZURegionErrorWarnable()));
  EXPECT_FALSE(t_.IsUnhealthy(TLSConnectionFailedWarnable()));
}

TEST_F(HealthTest, ReceiveFunctionsSelfCheck) {
  Healthy();
  EXPECT_EQ(t_.ReceiveFuncStats(ReceiveFunc::kReceiveZUZU)->Name(), "ReceiveZUZU");
  // Plays one self-check period: calls the given receive functions, moves time up to the check and
  // returns the resulting warning text, or an empty string if there is none.
  auto round = [&](std::initializer_list<ReceiveFunc> called) {
    for (ReceiveFunc f : called) {
      t_.ReceiveFuncStats(f)->Enter();
      t_.ReceiveFuncStats(f)->Exit();
    }
    // Stops a second early so that the map response and relay frame below are fresh when the check
    // runs. Each round advances exactly one interval in total, which keeps it in step with the
    // self-check timer.
    Advance(kSelfCheckInterval - kSecond);
    t_.GotStreamedMapResponse();
    t_.NoteZUZURegionReceivedFrame(1);
    Advance(kSecond);  // the self-check
    State st = t_.CurrentState();
    if (!st.Warnings || !st.Warnings->count("magicsock-receive-func-error")) return std::string();
    return st.Warnings->at("magicsock-receive-func-error").Text;
  };
  // None of the functions was called, but the text names only one of them, ReceiveIPv4.
  EXPECT_EQ(round({}), "The MagicSock function ReceiveIPv4 is not running. You might experience connectivity issues.");
  EXPECT_EQ(round({ReceiveFunc::kReceiveIPv4, ReceiveFunc::kReceiveIPv6, ReceiveFunc::kReceiveZUZU}), "");
  EXPECT_EQ(round({ReceiveFunc::kReceiveIPv4, ReceiveFunc::kReceiveZUZU}),
            "The MagicSock function ReceiveIPv6 is not running. You might experience connectivity issues.");
  // A function inside a call is not missing.
  t_.ReceiveFuncStats(ReceiveFunc::kReceiveIPv6)->Enter();
  // IPv6 was entered above and has not left, so it counts as running although this round makes no
  // new call to it.
  EXPECT_EQ(round({ReceiveFunc::kReceiveIPv4, ReceiveFunc::kReceiveZUZU}), "");
  // A value outside the known functions is printed with its number.
  EXPECT_EQ(String(static_cast<ReceiveFunc>(7)), "ReceiveFunc(7)");
}

TEST_F(HealthTest, Updates) {
  Healthy();
  t_.SetLatestVersion(ClientVersion{false, "1.200.0", false});
  EXPECT_FALSE(t_.IsUnhealthy(UpdateAvailableWarnable()));  // not checking for updates
  // An unset second preference does not count as automatic updating, so with checking on the
  // update is announced.
  t_.SetAutoUpdatePrefs(true, opt::Bool());
  EXPECT_EQ(t_.CurrentState().Warnings->at("update-available").Text,
            "An update from version " + version::Short() + " to 1.200.0 is available.");
  t_.SetAutoUpdatePrefs(true, opt::NewBool(true));  // applied automatically: nothing to say
  EXPECT_FALSE(t_.IsUnhealthy(UpdateAvailableWarnable()));
  t_.SetLatestVersion(ClientVersion{false, "1.200.1", true});
  // The security update is reported even though updates are applied automatically; that preference
  // silenced only the ordinary one.
  EXPECT_EQ(t_.CurrentState().Warnings->at("security-update-available").Text,
            "A security update from version " + version::Short() + " to 1.200.1 is available.");
  // The first field says that the client already runs the latest version, which clears the warning
  // whatever the other fields hold.
  t_.SetLatestVersion(ClientVersion{true, "1.200.1", true});
  EXPECT_FALSE(t_.IsUnhealthy(SecurityUpdateAvailableWarnable()));
}

TEST_F(HealthTest, UnchangedAutoUpdatePrefsDoNotEvaluate) {
  Healthy();
  t_.SetAutoUpdatePrefs(true, opt::NewBool(false));
  // This error serves as a probe: it stays invisible until something evaluates, so its appearance
  // shows whether a preference call did.
  t_.SetLocalLogConfigHealth(Error::New("log dir missing"));  // recorded, shown at the next evaluation
  t_.SetAutoUpdatePrefs(true, opt::NewBool(false));
  EXPECT_FALSE(t_.IsUnhealthy(LocalLogConfigWarnable()));
  // The first preference changes from true to false, so this call does evaluate and brings out the
  // log error.
  t_.SetAutoUpdatePrefs(false, opt::NewBool(false));
  EXPECT_EQ(t_.CurrentState().Warnings->at("local-log-config-error").Text,
            "The local log is misconfigured: log dir missing");
}

TEST_F(HealthTest, NoiseDialRecency) {
  // Asking also records the moment: the first call finds nothing earlier and returns false, and
  // the second measures from the first. The third comes exactly kNoiseDialRecent after the second,
  // which is no longer recent.
  EXPECT_FALSE(t_.LastNoiseDialWasRecent());
  Advance(kNoiseDialRecent - kNanosecond);
  EXPECT_TRUE(t_.LastNoiseDialWasRecent());
  Advance(kNoiseDialRecent);
  EXPECT_FALSE(t_.LastNoiseDialWasRecent());
}

TEST_F(HealthTest, UDP4Unbound) {
  // Takes effect at once and without a backend state, unlike the router error in SubsystemErrors.
  t_.SetUDP4Unbound(true);
  EXPECT_EQ(t_.Strings(), std::vector<std::string>{"Corvane couldn't listen for incoming UDP connections."});
  t_.SetUDP4Unbound(false);
  EXPECT_TRUE(t_.Strings().empty());
}

// ---- coordination-server messages ----

TEST_F(HealthTest, ControlMessages) {
  std::map<DisplayMessageID, DisplayMessage> msgs;
  // The three messages cover the ways of building a text. Title and text are joined by a colon
  // with the action added, a lone title gets a full stop, and a lone text stands as it is.
  msgs["m1"] = DisplayMessage{"Maintenance", "Tonight", "", false, DisplayMessageAction{"https://x.example/m", "Read"}};
  msgs["m2"] = DisplayMessage{"Blocked", "", "high", true, std::nullopt};
  msgs["m3"] = DisplayMessage{"", "Just text", "low", false, std::nullopt};
  t_.SetControlHealth(msgs);
  // Before the backend has a state: in the texts, not yet in the snapshot.
  EXPECT_EQ(t_.Strings(), (std::vector<std::string>{"Blocked.", "Just text",
                                                    "Maintenance: Tonight Read: https://x.example/m"}));
  EXPECT_FALSE(t_.CurrentState().Warnings.has_value());
  // Discards whatever the setter published, so that the Change checked next can only come from
  // Healthy.
  Drain();

  Healthy();
  std::vector<Change> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ControlHealthChanged);
  EXPECT_FALSE(got[0].WarnableChanged);
  // Messages from the server belong to no Warnable, so subscribers must look at
  // ControlHealthChanged before using the pointer.
  EXPECT_EQ(got[0].Warnable, nullptr);
  State st = t_.CurrentState();
  const UnhealthyState& m1 = st.Warnings->at("control-health.m1");
  // The message came with an empty severity, and medium is filled in.
  EXPECT_EQ(m1.Severity, "medium");
  EXPECT_EQ(m1.PrimaryAction, (UnhealthyStateAction{"https://x.example/m", "Read"}));
  EXPECT_FALSE(m1.BrokenSince.has_value());
  EXPECT_TRUE(m1.DependsOn.empty());
  EXPECT_EQ(st.Warnings->at("control-health.m2").Severity, "high");
  EXPECT_TRUE(st.Warnings->at("control-health.m2").ImpactsConnectivity);
  EXPECT_EQ(st.Warnings->at("control-health.m3").Severity, "low");

  // The same messages again announce nothing; a changed action does.
  t_.SetControlHealth(msgs);
  EXPECT_TRUE(Drain().empty());
  // Only the link of the action differs from the stored message, yet that is enough to announce a
  // change.
  msgs["m1"].PrimaryAction->URL = "https://x.example/other";
  t_.SetControlHealth(msgs);
  ASSERT_EQ(Drain().size(), 1u);
}

// ---- report ----

TEST(HealthJSONTest, RecordAndETag) {
  UnhealthyState us;
  us.WarnableCode = "x-y";
  us.Severity = "medium";
  us.Title = "T <1>";
  us.Text = "a & b";
  // The half second is written as .5, without trailing zeros.
  us.BrokenSince = Time::Unix(1700000000, 500000000);
  // Given with b first; the JSON must list a first. Sorted keys keep the output, and so the ETag,
  // independent of insertion order.
  us.Args = {{"b", "2"}, {"a", "1"}};
  us.DependsOn = {"network-status", "warming-up"};
  us.ImpactsConnectivity = true;
  us.PrimaryAction = UnhealthyStateAction{"https://x/?a=1&b=2", "Open"};
  const std::string want =
      R"({"WarnableCode":"x-y","Severity":"medium","Title":"T \u003c1\u003e","Text":"a \u0026 b",)"
      R"("BrokenSince":"2023-11-14T22:13:20.5Z","Args":{"a":"1","b":"2"},)"
      R"("DependsOn":["network-status","warming-up"],"ImpactsConnectivity":true,)"
      R"("PrimaryAction":{"URL":"https://x/?a=1\u0026b=2","Label":"Open"}})";
  EXPECT_EQ(MarshalUnhealthyState(us), want);
  // SHA-256 of the JSON and a newline, as computed by an independent tool.
  EXPECT_EQ(ETagOf(us), "b16440a1eec74b4885c83ed890f3bbc26d8af433bd9a76b0ef61d55f1cb7fbeb");
  // A record's own ETag is left out of the hash, so a record that already carries one still gives
  // the same value.
  us.ETag = "ignored";
  EXPECT_EQ(ETagOf(us), "b16440a1eec74b4885c83ed890f3bbc26d8af433bd9a76b0ef61d55f1cb7fbeb");

  UnhealthyState bare;
  bare.WarnableCode = "c";
  bare.BrokenSince = Time::Unix(0, 0);
  bare.ETag = "e";
  // Severity, Title and Text are written even when empty, while empty arguments, dependencies,
  // action and a false ImpactsConnectivity are left out.
  EXPECT_EQ(MarshalUnhealthyState(bare),
            R"({"WarnableCode":"c","Severity":"","Title":"","Text":"","BrokenSince":"1970-01-01T00:00:00Z","ETag":"e"})");
  // Absent Warnings become null and not an empty object, so readers can tell "not known yet" from
  // "no warnings".
  EXPECT_EQ(MarshalState(State{}), R"({"Warnings":null})");
  State st;
  st.Warnings.emplace();
  (*st.Warnings)["c"] = bare;
  EXPECT_EQ(MarshalState(st), R"({"Warnings":{"c":)" + MarshalUnhealthyState(bare) + "}}");
}

TEST_F(HealthTest, ETagIsStableAndFollowsChanges) {
  t_.SetUnhealthy(Parent(), {{"x", "1"}});
  State a = t_.CurrentState(), b = t_.CurrentState();
  const std::string etag = a.Warnings->at("test-parent").ETag;
  // A SHA-256 hash has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(etag.size(), 64u);
  EXPECT_EQ(b.Warnings->at("test-parent").ETag, etag);
  EXPECT_EQ(ETagOf(a.Warnings->at("test-parent")), etag);
  t_.SetUnhealthy(Parent(), {{"x", "2"}});
  // One changed argument is enough for a new ETag, even though Parent's text is the same for any
  // arguments.
  EXPECT_NE(t_.CurrentState().Warnings->at("test-parent").ETag, etag);
}

TEST_F(HealthTest, OverallError) {
  if (version::IsUnstableBuild()) GTEST_SKIP() << "an unstable build always reports itself";
  Healthy();
  EXPECT_FALSE(t_.OverallError());
  t_.SetUnhealthy(Parent(), {});
  t_.SetUDP4Unbound(true);
  Error err = t_.OverallError();
  ASSERT_TRUE(err);
  // Parent was set first but comes last: the texts are ordered, and a capital C sorts before a
  // small p. Each text has its own line.
  EXPECT_EQ(err.Message(), "Corvane couldn't listen for incoming UDP connections.\nparent down");
}

TEST_F(HealthTest, OverallErrorEvaluatesBeforeAnyBackendState) {
  t_.SetAnyInterfaceUp(false);
  Advance(5 * kSecond);
  // The interface state was only stored. Without a backend state no evaluation has looked at it,
  // even after the 5-second delay of network-status.
  EXPECT_FALSE(t_.IsUnhealthy(NetworkStatusWarnable()));
  Error err = t_.OverallError();
  ASSERT_TRUE(err);
  // OverallError evaluates by itself, and a tracker that has heard no backend state counts as
  // stopped. The text is searched for, not compared, since other lines may accompany it.
  EXPECT_NE(err.Message().find("Corvane is stopped."), std::string::npos) << err.Message();
}

TEST_F(HealthTest, HealthMessagesGauge) {
  usermetric::Registry reg;
  t_.SetMetricsRegistry(&reg);
  // Once a registry is set, further calls are ignored, even one with null, so the gauge is not
  // registered twice.
  t_.SetMetricsRegistry(&reg);  // once per tracker
  t_.SetMetricsRegistry(nullptr);
  Healthy();
  t_.SetLocalLogConfigHealth(Error::New("bad"));  // shown only by an evaluation
  t_.SetUnhealthy(Parent(), {});
  // Empties the record, so that a Change about the log found later must come from reading the
  // gauge.
  Drain();

  httpapi::ResponseRecorder w;
  reg.Handler(w, httpapi::Request{});
  // Counts Parent and the log problem; an unstable build adds its own warning and makes it 3.
  const int n = version::IsUnstableBuild() ? 3 : 2;
  EXPECT_EQ(w.body(),
            "# TYPE corvaned_health_messages gauge\n"
            "# HELP corvaned_health_messages Number of health messages broken down by type.\n"
            "corvaned_health_messages{type=\"warning\"} " +
                std::to_string(n) + "\n");
  // Reading it evaluated, and so announced the log problem.
  std::vector<Change> got = DrainFor(LocalLogConfigWarnable());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UnhealthyState->Text, "The local log is misconfigured: bad");

  metricstest::ParseResult parsed = metricstest::ParseWithPrometheusClient(w.body());
  // The check against the Prometheus client runs only where that client can be used; elsewhere the
  // literal comparison above has to do.
  if (parsed.available) {
    EXPECT_TRUE(parsed.ok) << parsed.output;
    EXPECT_NE(parsed.output.find("corvaned_health_messages {type='warning'} " + std::to_string(n) + ".0"),
              std::string::npos)
        << parsed.output;
  }
}

// ---- lifetime ----

TEST_F(HealthTest, ShutdownStopsEveryTimer) {
  t_.SetUnhealthy(Delayed(), {});
  t_.SetIPNState("Starting", true);
  EXPECT_GE(clock_->PendingTimers(), 3u);  // self-check, warming-up, visibility
  bus_->Close();
  t_.WaitShutdownForTest();
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  // An hour would fire anything still armed, and no timer may have been added since.
  Advance(kHour);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

// Runs the tracker on a clock whose Stop does nothing, so every cancelled timer still fires and
// the tracker's own checks for outdated calls are put to work.
class UnstoppableTimersTest : public HealthTest {
 protected:
  void SetUp() override {
    // Replaces SetUp entirely, so Start runs once, with the wrapper. clock_ stays the clock
    // underneath, and Advance therefore still moves the tracker's time.
    clock_ = qvtime::FakeClock::New();
    slow_ = std::make_shared<UnstoppableClock>(clock_);
    Start(slow_);
  }
  std::shared_ptr<UnstoppableClock> slow_;
};

TEST_F(UnstoppableTimersTest, SelfCheckDoesNotReArmAfterShutdown) {
  // The one timer armed so far is the self-check, started with the tracker.
  EXPECT_EQ(slow_->after_funcs, 1);
  bus_->Close();
  t_.WaitShutdownForTest();
  Advance(kSelfCheckInterval);  // the self-check still runs: it must not arm itself again
  // Time for ten more checks. Had the first one armed itself again, the count would have gone up.
  Advance(10 * kSelfCheckInterval);
  EXPECT_EQ(slow_->after_funcs, 1);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(UnstoppableTimersTest, StaleVisibilityTimerPublishesNothing) {
  t_.SetUnhealthy(Delayed(), {{"n", "1"}});
  Advance(3 * kSecond);
  t_.SetUnhealthy(Delayed(), {{"n", "2"}});
  // At 10 seconds the timer of the first set fires too, because it could not be stopped. A single
  // Change with n=2 shows that the outdated call published nothing.
  Advance(7 * kSecond);
  std::vector<Change> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UnhealthyState->Args, (Args{{"n", "2"}}));
  // A timer of a problem cleared meanwhile publishes nothing either.
  t_.SetHealthy(Delayed());
  // Drops the announcement that the shown problem was cleared.
  Drain();
  t_.SetUnhealthy(Delayed(), {{"n", "3"}});
  t_.SetHealthy(Delayed());
  // Fires the timer of the third set, whose problem is gone by now.
  Advance(kMinute);
  EXPECT_TRUE(Drain().empty());
}

// Checks no values. It is there to expose deadlocks and crashes, and data races when run under a
// race detector, while setters, readers and timers overlap.
TEST_F(HealthTest, ConcurrentUse) {
  Healthy();
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go("health-user", [this, i] {
      for (int j = 0; j < 200; ++j) {
        // The arguments cycle through three values and every second round clears the problem, so
        // the tasks keep forcing real changes and not ignored repeats.
        t_.SetUnhealthy(Parent(), {{"i", std::to_string(j % 3)}});
        // Tasks 0 and 3 share a receive function, so its counters are updated from two tasks at
        // once.
        t_.ReceiveFuncStats(static_cast<ReceiveFunc>(i % 3))->Enter();
        t_.ReceiveFuncStats(static_cast<ReceiveFunc>(i % 3))->Exit();
        (void)t_.CurrentState();
        (void)t_.Strings();
        t_.NoteZUZURegionReceivedFrame(1);
        if (j % 2 == 0) t_.SetHealthy(Parent());
      }
    });
  }
  g.Go("clock", [this] {
    // Moves 50 seconds in small steps so that timer functions run in between the other tasks'
    // calls.
    for (int j = 0; j < 50; ++j) clock_->Advance(kSecond);
  });
  g.Wait();
  // Also shows that the bus still delivers: a blocked one would lose the marker and fail the test.
  Drain();
}

// ---- absent tracker and tables ----

TEST(NilTrackerTest, EverythingIsANoOp) {
  // A default-constructed tracker stands for no tracker at all and tests as false. Setters do
  // nothing and readers return empty values, so callers need no check of their own.
  Tracker t;
  EXPECT_FALSE(t);
  t.SetUnhealthy(Parent(), {});
  t.SetHealthy(Parent());
  t.SetIPNState("Running", true);
  t.SetRouterHealth(Error::New("x"));
  t.GotStreamedMapResponse();
  EXPECT_FALSE(t.IsUnhealthy(Parent()));
  EXPECT_FALSE(t.GetInPollNetMap());
  EXPECT_FALSE(t.RouterHealth());
  // The exception to watch for: the result is a null pointer, which must be tested before Enter or
  // Exit is called on it.
  EXPECT_EQ(t.ReceiveFuncStats(ReceiveFunc::kReceiveIPv4), nullptr);
  EXPECT_FALSE(t.CurrentState().Warnings.has_value());
  EXPECT_TRUE(t.Strings().empty());
  EXPECT_FALSE(t.OverallError());
  // The caller's flags come back unchanged, not an empty list.
  EXPECT_EQ(t.AppendWarnableDebugFlags({"a"}), std::vector<std::string>{"a"});
  EXPECT_EQ(t.GetZUZURegionReceivedTime(1), Time());
  EXPECT_FALSE(t.LastNoiseDialWasRecent());
}

TEST(DebugHandlerTest, ByName) {
  EXPECT_FALSE(DebugHandler("test-page"));
  RegisterDebugHandler("test-page", [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("one"); });
  // A second handler under the same name replaces the first, whereas Register aborts on a repeated
  // code.
  RegisterDebugHandler("test-page", [](httpapi::ResponseWriter& w, const httpapi::Request&) { w.Write("two"); });
  httpapi::ResponseRecorder w;
  DebugHandler("test-page")(w, httpapi::Request{});
  EXPECT_EQ(w.body(), "two");
}

TEST(BuiltinWarnablesTest, Definitions) {
  // One expected definition per built-in Warnable, with its dependencies given as codes.
  struct Row {
    const Warnable* w;
    const char* code;
    const char* severity;
    Duration visible;
    bool connectivity;
    std::vector<std::string> deps;
  };
  const Row rows[] = {
      {UpdateAvailableWarnable(), "update-available", "low", Duration(0), false, {}},
      {SecurityUpdateAvailableWarnable(), "security-update-available", "medium", Duration(0), false, {}},
      {UnstableWarnable(), "is-using-unstable-version", "low", Duration(0), false, {}},
      {NetworkStatusWarnable(), "network-status", "medium", 5 * kSecond, true, {}},
      {IPNStateWarnable(), "wantrunning-false", "low", Duration(0), false, {}},
      {LocalLogConfigWarnable(), "local-log-config-error", "low", Duration(0), false, {}},
      {LoginStateWarnable(), "login-state", "medium", Duration(0), false, {"wantrunning-false"}},
      {NotInMapPollWarnable(), "not-in-map-poll", "medium", 480 * kSecond, false, {"network-status", "wantrunning-false"}},
      {NoZUZUHomeWarnable(), "no-zuzu-home", "medium", 10 * kSecond, true, {"network-status"}},
      {NoZUZUConnectionWarnable(), "no-zuzu-connection", "medium", 10 * kSecond, true, {"network-status", "no-zuzu-home"}},
      {ZUZUTimeoutWarnable(), "zuzu-timed-out", "medium", Duration(0), false,
       {"network-status", "no-zuzu-connection", "no-zuzu-home"}},
      {ZUZURegionErrorWarnable(), "zuzu-region-error", "low", Duration(0), false, {"network-status"}},
      {NoUDP4BindWarnable(), "no-udp4-bind", "medium", Duration(0), true, {"network-status", "wantrunning-false"}},
      {MapResponseTimeoutWarnable(), "mapresponse-timeout", "medium", Duration(0), false,
       {"network-status", "wantrunning-false"}},
      {TLSConnectionFailedWarnable(), "tls-connection-failed", "medium", Duration(0), false, {"network-status"}},
      {MagicsockReceiveFuncWarnable(), "magicsock-receive-func-error", "medium", Duration(0), false, {}},
      {TestWarnable(), "test-warnable", "low", Duration(0), false, {}},
      {ApplyDiskConfigWarnable(), "apply-disk-config", "medium", Duration(0), false, {}},
      {WarmingUpWarnable(), "warming-up", "low", Duration(0), false, {}},
      {IPForwardingWarnable(), "ip-forwarding-off", "medium", Duration(0), true, {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.w->Code, r.code);
    EXPECT_EQ(r.w->Severity, r.severity) << r.code;
    EXPECT_EQ(r.w->TimeToVisible, r.visible) << r.code;
    EXPECT_EQ(r.w->ImpactsConnectivity, r.connectivity) << r.code;
    std::vector<std::string> deps;
    // The order counts as well, and each expected list is sorted by code. None of them names
    // warming-up, although a record in a snapshot may, as Child's does.
    for (const Warnable* d : r.w->DependsOn) deps.push_back(d->Code);
    EXPECT_EQ(deps, r.deps) << r.code;
  }
  // The built-ins are not in the registered table, so a part may register
  // its own Warnable under one of their codes only at its own risk; the
  // subsystem Warnables are registered.
  EXPECT_EQ(SubsystemWarnable("dns")->Code, "dns");
  EXPECT_EQ(SubsystemWarnable("corvnet-lock")->Text({{"LegacyError", "locked"}}), "locked");
  EXPECT_EQ(TestWarnable()->Text({{"error", "boom"}}), "boom");
  EXPECT_EQ(ApplyDiskConfigWarnable()->Text({{"error", "x"}}),
            "An error occurred applying the Corvane envknob configuration stored on disk: x");
  EXPECT_EQ(UnstableWarnable()->Text({}),
            "This is an unstable version of Corvane meant for testing and development purposes. Please report any "
            "issues to Corvane.");
  // When a region name is given it takes the place of the ID. RelayWarningsRightAfterTurningOn
  // covers the text without a name.
  EXPECT_EQ(NoZUZUConnectionWarnable()->Text({{"zuzu-region-name", "Tokyo"}, {"zuzu-region-id", "2"}}),
            "Corvane could not connect to the 'Tokyo' relay server. Your Internet connection might be down, or the "
            "server might be temporarily unavailable.");
  EXPECT_EQ(NetworkStatusWarnable()->Text({}),
            "Corvane cannot connect because the network is down. Check your Internet connection.");
  EXPECT_EQ(NoZUZUHomeWarnable()->Text({}),
            "Corvane could not connect to any relay server. Check your Internet connection.");
  EXPECT_EQ(WarmingUpWarnable()->Text({}), "Corvane is starting. Please wait.");
  EXPECT_EQ(IPForwardingWarnable()->Text({}),
            "Subnet routing is enabled, but IP forwarding is disabled. Check that IP forwarding is enabled on your "
            "machine.");
  EXPECT_EQ(IPForwardingWarnable()->MapDebugFlag, "warn-ip-forwarding-off");
}

}  // namespace
}  // namespace halvern::health
