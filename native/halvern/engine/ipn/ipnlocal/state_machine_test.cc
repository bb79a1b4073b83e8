/*
 * Drives a LocalBackend built on fake parts through its state decisions and transitions. The tests
 * seed private fields through BackendAccess, then ask for a decision, enter a state, or feed in
 * engine statuses and bus events. Results are read from the shared test log, where the engine, the
 * control client and the hooks leave their entries in order, and from a StateWatcher that records
 * notifications. Notifications and bus events arrive on other tasks, so a test waits for a known
 * entry before it trusts a count.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "control/controlclient/settings.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "qvd/system.h"

namespace halvern::ipnlocal {
namespace {

using S = ipn::State;
using testing::BackendAccess;
using testing::FakeControlClient;
using testing::TestSystem;

// kNone leaves the node without a network map; the other two install a test map whose machine is
// authorized or not.
enum class NM { kNone, kAuthorized, kUnauthorized };

// One row of inputs for nextStateLocked and the state it must give. The defaults describe a node
// that wants to run, holds a key and has no map, so a row names only what differs. Designated
// initializers must follow member order, so moving a field here can break the rows below.
struct DecisionCase {
  const char* name;
  bool storeUnhealthy = false;
  bool wantRunning = true;
  bool loggedOut = false;
  bool nodeKey = true;
  bool blocked = false;
  bool cc = false;
  bool authCantContinue = false;
  NM netmap = NM::kNone;
  bool keyExpired = false;
  S state = S::NoState;
  int numLive = 0;
  int liveZUZUs = 0;
  S want;
};

TEST(StateMachine, NextStateDecision) {
  // Several rows set an extra input to pin the order of the rules. "map without WantRunning" sets
  // blocked to get past the first Stopped rule and reach the one after the map check.
  // "unauthorized despite live peers" has three live peers, yet authorization is decided before
  // liveness.
  const DecisionCase cases[] = {
      {.name = "store unhealthy", .storeUnhealthy = true, .netmap = NM::kAuthorized, .state = S::Running,
       .want = S::NoState},
      {.name = "stopped by prefs", .wantRunning = false, .netmap = NM::kAuthorized, .want = S::Stopped},
      {.name = "fresh install", .wantRunning = false, .nodeKey = false, .want = S::NoState},
      {.name = "auth cannot continue", .cc = true, .authCantContinue = true, .state = S::Starting,
       .want = S::NeedsLogin},
      {.name = "logged out", .loggedOut = true, .want = S::NeedsLogin},
      {.name = "no map from NoState", .cc = true, .want = S::NoState},
      {.name = "no map keeps Starting", .state = S::Starting, .want = S::Starting},
      {.name = "no map keeps Running", .state = S::Running, .want = S::Running},
      {.name = "no map keeps NeedsLogin", .state = S::NeedsLogin, .want = S::NeedsLogin},
      {.name = "no map from Stopped", .state = S::Stopped, .want = S::Starting},
      {.name = "no map from NeedsMachineAuth", .state = S::NeedsMachineAuth, .want = S::NeedsMachineAuth},
      {.name = "map without WantRunning", .wantRunning = false, .blocked = true, .netmap = NM::kAuthorized,
       .want = S::Stopped},
      {.name = "key expired", .netmap = NM::kAuthorized, .keyExpired = true, .state = S::Running,
       .want = S::NeedsLogin},
      {.name = "unauthorized despite live peers", .netmap = NM::kUnauthorized, .state = S::Starting, .numLive = 3,
       .want = S::NeedsMachineAuth},
      {.name = "Running stays without live peers", .netmap = NM::kAuthorized, .state = S::Running,
       .want = S::Running},
      {.name = "Starting with a live relay", .netmap = NM::kAuthorized, .state = S::Starting, .liveZUZUs = 1,
       .want = S::Running},
      {.name = "Starting with a live peer", .netmap = NM::kAuthorized, .state = S::Starting, .numLive = 1,
       .want = S::Running},
      {.name = "Starting without live paths", .netmap = NM::kAuthorized, .state = S::Starting,
       .want = S::Starting},
      {.name = "map from NoState", .netmap = NM::kAuthorized, .numLive = 1, .want = S::Starting},
      {.name = "map from NeedsLogin", .netmap = NM::kAuthorized, .state = S::NeedsLogin, .want = S::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system per row keeps the health, log and preferences of one case out of the next.
    TestSystem s;
    auto b = *s.NewBackend();
    BackendAccess::setPrefs(*b, c.wantRunning, c.loggedOut, c.nodeKey);
    if (c.storeUnhealthy) s.sys->HealthTracker.Get().SetUnhealthy(ipn::StateStoreHealth(), {});
    BackendAccess::setBlocked(*b, c.blocked);
    if (c.cc) {
      auto cc = std::make_shared<FakeControlClient>(s.log);
      cc->authCantContinue = c.authCantContinue;
      BackendAccess::setControlClient(*b, cc);
    }
    if (c.netmap != NM::kNone) b->currentNode()->SetNetMap(testing::TestNetMap(c.netmap == NM::kAuthorized));
    BackendAccess::setKeyExpired(*b, c.keyExpired);
    BackendAccess::setState(*b, c.state);
    BackendAccess::setLive(*b, c.numLive, c.liveZUZUs);
    // Compared by name so that a failure prints states and not numbers.
    EXPECT_EQ(ipn::StateName(BackendAccess::nextState(*b)), ipn::StateName(c.want));
    // The one row that reaches the default branch of the no-map switch, which keeps the state and
    // logs the surprise.
    if (c.state == S::NeedsMachineAuth && c.netmap == NM::kNone) {
      EXPECT_EQ(s.log->Count("unexpected no-netmap state transition for NeedsMachineAuth"), 1);
    }
    b->Shutdown();
  }
}

// A watcher that records every notification on its own task.
class StateWatcher : public testing::NotifyWatcher {
 public:
  // Each notification is recorded as its String() text, which is what WaitFor and Count search in
  // the tests below.
  StateWatcher(LocalBackend& b, ipn::NotifyWatchOpt mask)
      : NotifyWatcher(b, mask, [](const ipn::Notify& n) { return std::optional<std::string>(n.String()); }) {}
};

TEST(StateMachine, SameStateTouchesNeitherWatchersNorEngine) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setPrefs(*b, true, false, true);
  BackendAccess::setState(*b, S::Starting);
  StateWatcher w(*b, 0);
  // Taken as a baseline, so any Reconfig during setup does not count against the repeated entry.
  const int reconfigs = s.engine->Reconfigs();
  BackendAccess::enterState(*b, S::Starting);
  // Sent after the repeated entry. Once the marker has arrived, a state notification sent before
  // it would be in the log too, so the zero count below means none was sent.
  b->SendNotify(ipn::Notify{.ErrMessage = "marker"});
  ASSERT_TRUE(w.log().WaitFor("marker"));
  EXPECT_EQ(w.log().Count("state="), 0);
  EXPECT_EQ(s.engine->Reconfigs(), reconfigs);
  EXPECT_EQ(s.log->Count("Switching ipn state"), 0);
  b->Shutdown();
}

TEST(StateMachine, NeedsLoginNotifiesBeforeTheEngineGoesDown) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setPrefs(*b, true, false, true);
  BackendAccess::setState(*b, S::Starting);
  auto log = s.log;
  // The hook writes to the same log as the engine, so the positions of the two entries can be
  // compared directly. A watcher records on its own task and could not prove this order.
  b->extHost()->Hooks().MutateNotifyLocked.Add([log](ipn::Notify& n) {
    if (n.State) log->Add(std::string("notify ") + std::string(ipn::StateName(*n.State)));
  });
  BackendAccess::enterState(*b, S::NeedsLogin);
  const int notified = s.log->IndexOf("notify NeedsLogin");
  const int down = s.log->IndexOf("engine: Reconfig");
  // Must hold before the comparison: with a negative index for a missing notification, any
  // Reconfig entry would pass the next check.
  ASSERT_GE(notified, 0);
  EXPECT_GT(down, notified);
  EXPECT_TRUE(BackendAccess::blocked(*b));
  // nm is false because this test installs no network map; the state is entered directly, without
  // asking nextStateLocked.
  EXPECT_EQ(s.log->Count("Switching ipn state Starting -> NeedsLogin (WantRunning=true, nm=false)"), 1);
  EXPECT_EQ(s.log->Count("blockEngineUpdates(true)"), 1);
  b->Shutdown();
}

TEST(StateMachine, EngineStatusesDriveStartingToRunning) {
  TestSystem s;
  auto b = *s.NewBackend();
  auto cc = std::make_shared<FakeControlClient>(s.log);
  BackendAccess::setControlClient(*b, cc);
  BackendAccess::setPrefs(*b, true, false, true);
  b->currentNode()->SetNetMap(testing::TestNetMap());
  BackendAccess::setState(*b, S::Starting);
  StateWatcher w(*b, 0);

  // The four statuses below are stamped 2, 1, 3 and 4 seconds after t0, so only the second is out
  // of order.
  const Time t0 = s.clock->Now();
  const std::vector<corvcfg::Endpoint> eps = {{netip::MustParseAddrPort("192.0.2.1:41641"), {}}};
  // Nothing is live yet, so the machine stays in Starting, but the endpoint list is new and the
  // client gets its first update.
  s.engine->ReportStatus(0, 0, t0.Add(2 * kSecond), eps);
  ASSERT_TRUE(w.log().WaitFor("wg={"));
  EXPECT_EQ(b->State(), S::Starting);
  // Older than the last one applied: dropped whole.
  s.engine->ReportStatus(1, 0, t0.Add(1 * kSecond), eps);
  // Had the live count of 1 been applied, the state would now be Running.
  EXPECT_EQ(b->State(), S::Starting);
  // Equal endpoints: no update to the client, but the machine runs.
  s.engine->ReportStatus(0, 1, t0.Add(3 * kSecond), eps);
  EXPECT_EQ(b->State(), S::Running);
  EXPECT_EQ(s.log->Count("cc: UpdateEndpoints"), 1);
  ASSERT_TRUE(w.log().WaitFor("wg={", 2));
  // Losing every live path does not leave Running.
  s.engine->ReportStatus(0, 0, t0.Add(4 * kSecond), {});
  EXPECT_EQ(b->State(), S::Running);
  // The list went from one endpoint to none, and that size change alone brings the second client
  // update.
  EXPECT_EQ(s.log->Count("cc: UpdateEndpoints"), 2);
  ASSERT_TRUE(w.log().WaitFor("wg={", 3));
  b->Shutdown();
  // Four statuses were reported but three notifications sent: the late one returned before it
  // reached the watchers.
  EXPECT_EQ(w.log().Count("wg={"), 3);
}

TEST(StateMachine, StatusErrorsChangeNothing) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setControlClient(*b, std::make_shared<FakeControlClient>(s.log));
  b->currentNode()->SetNetMap(testing::TestNetMap());
  BackendAccess::setPrefs(*b, true, false, true);
  BackendAccess::setState(*b, S::Starting);
  BackendAccess::setLive(*b, 0, 0);
  s.engine->ReportStatus(0, 0, s.clock->Now());
  EXPECT_EQ(b->State(), S::Starting);
  b->Shutdown();
}

TEST(StateMachine, StopEngineAndWaitAppliesTheFinalStatus) {
  TestSystem s;
  auto b = *s.NewBackend();
  StateWatcher w(*b, 0);
  BackendAccess::stopEngineAndWait(*b);
  const int stop = s.log->IndexOf("engine: ResetAndStop");
  const int done = s.log->IndexOf("stopEngineAndWait: done.");
  // The stop entry must exist and lie between the opening and closing messages, so "done" is
  // logged only after ResetAndStop has returned.
  EXPECT_TRUE(stop >= 0 && stop > s.log->IndexOf("stopEngineAndWait...") && done > stop);
  // This notification comes from setWgengineStatusLocked, which shows that the status returned by
  // ResetAndStop was applied. No control client is set here, so the state machine is skipped, yet
  // watchers still hear of the engine.
  ASSERT_TRUE(w.log().WaitFor("wg={"));
  b->Shutdown();
}

TEST(StateMachine, ClientVersionEventsReachWatchersWhenChecksAreOn) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setPrefs(*b, true, false, true);  // new prefs check for updates
  auto log = s.log;
  // Added before the event is published, or the backend could handle it with nothing recorded.
  b->extHost()->Hooks().MutateNotifyLocked.Add([log](ipn::Notify& n) {
    if (n.ClientVersion) log->Add("notify client version " + n.ClientVersion->LatestVersion);
  });
  auto cli = s.bus->Client("test");
  auto pub = eventbus::Publish<corvcfg::ClientVersion>(cli);
  corvcfg::ClientVersion v;
  v.LatestVersion = "9.9.9";
  pub->Publish(v);
  ASSERT_TRUE(s.log->WaitFor("notify client version 9.9.9"));
  cli->Close();
  b->Shutdown();
}

// How many times the backend took up the corvnet default, with the node's
// own choice decided or not.
int corvnetDefaultTakenUp(bool decided) {
  TestSystem s;
  auto b = *s.NewBackend();
  ipn::Prefs p = ipn::NewPrefs();
  // Setting Apply counts as the node's own choice even when the value is false; left unset, the
  // published default may be taken up.
  if (decided) p.AutoUpdate.Apply.Set(false);
  BackendAccess::setPrefsRecord(*b, p);
  auto log = s.log;
  b->extHost()->Hooks().MutateNotifyLocked.Add([log](ipn::Notify& n) {
    if (n.ClientVersion) log->Add("notify client version " + n.ClientVersion->LatestVersion);
  });
  auto cli = s.bus->Client("test");
  eventbus::Publish<controlclient::AutoUpdate>(cli)->Publish(controlclient::AutoUpdate{.ClientID = 1, .Value = true});
  // Delivered after the default, in bus order.
  corvcfg::ClientVersion marker;
  marker.LatestVersion = "marker";
  eventbus::Publish<corvcfg::ClientVersion>(cli)->Publish(marker);
  // When the marker has been handled, so has the default published before it. A count of zero then
  // means the default was declined, not that it is still on its way.
  const bool handled = s.log->WaitFor("notify client version marker");
  cli->Close();
  b->Shutdown();
  // -1 keeps a marker that never arrived apart from a real count of 0, which would otherwise pass
  // as success for the decided node.
  return handled ? s.log->Count("using corvnet default auto-update setting: true") : -1;
}

TEST(StateMachineDeathTest, CorvnetAutoUpdateDefaultYieldsToTheNodesChoice) {
  // The switch that lets this platform apply updates is read once per
  // process, so the cases run in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process answers through its exit code: 0 only if the undecided node took up the
  // default exactly once and the decided node not at all.
  EXPECT_EXIT(
      {
        envknob::Setenv("QV_TEST_ALLOW_AUTO_UPDATE", "1");
        const bool ok = corvnetDefaultTakenUp(false) == 1 && corvnetDefaultTakenUp(true) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvern::ipnlocal
