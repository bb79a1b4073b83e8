/*
 * Checks how a backend is built, wired to its engine and shut down, using a fake system whose
 * event log, bus and engine record what happened. Most tests build a TestSystem, ask it for a
 * backend, reach into private state through BackendAccess and end with Shutdown. Environment
 * overrides and the live task count are shared by the whole process, so tests put back the
 * variables they set and compare tasks against a baseline instead of zero.
 */
#include "ipn/ipnlocal/local_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "runtime/runtimetest/task_baseline.h"
#include "runtime/task.h"
#include "types/logid/logid.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::TestSystem;
using testing::TestSystemOptions;

// The bus's clients that are still open (closed ones stay listed).
std::multiset<std::string> openBusClients(eventbus::Bus& bus) {
  // A multiset keeps duplicate names, so two open clients with the same name count as two and a
  // leak of one of them still shows.
  std::multiset<std::string> out;
  for (const auto& c : bus.Debugger().Clients()) {
    if (!c->Done().TryRecv(nullptr)) out.insert(c->Name());
  }
  return out;
}

TEST(LocalBackendNew, LoginFlagWithoutOSPrefixGivesEmptyOSName) {
  // The override stays set through both blocks, so only the login flag differs between them:
  // without the OS prefix the name is empty, with the default flags it is "plan9".
  envknob::Setenv("QV_DEBUG_FAKE_GOOS", "plan9");
  {
    TestSystem s;
    auto b = s.NewBackend(kLoginStateKeysWithoutOS);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(BackendAccess::profileGOOS(**b), "");
    (*b)->Shutdown();
  }
  {
    TestSystem s;
    auto b = s.NewBackend();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(BackendAccess::profileGOOS(**b), "plan9");
    (*b)->Shutdown();
  }
  // An empty value turns the override off, which gives "linux" here and keeps "plan9" from
  // reaching later tests in the same process.
  envknob::Setenv("QV_DEBUG_FAKE_GOOS", "");
  TestSystem s;
  auto b = s.NewBackend();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(BackendAccess::profileGOOS(**b), "linux");
  (*b)->Shutdown();
}

TEST(LocalBackendNew, DialerProblemsFailBeforeAnythingIsRegistered) {
  struct Case {
    TestSystemOptions opts;
    std::string err;
  };
  const Case cases[] = {
      {{.dialer = false}, "dialer to NewLocalBackend must be set"},
      {{.dialer = true, .netmon = false}, "dialer to NewLocalBackend must have a NetMon"},
  };
  for (const auto& c : cases) {
    TestSystem s(c.opts);
    // Both baselines are taken after the system is up and before the backend is asked for, so any
    // growth comes from the failed construction.
    const int64_t tasks = LiveTasks();
    const auto clients = s.bus->Debugger().Clients().size();
    auto b = s.NewBackend();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().Message(), c.err);
    EXPECT_EQ(s.sys->UserMetricsRegistry()->String(), "");
    EXPECT_FALSE(s.sys->NoiseRoundTripper.GetOK().second);
    // At most, not equal: a task of the system itself may end in between.
    EXPECT_LE(LiveTasks(), tasks);
    EXPECT_EQ(s.bus->Debugger().Clients().size(), clients);
    // A failed construction leaves the engine open for its owner.
    EXPECT_FALSE(s.engine->Closed());
  }
}

// Flow logs start only from a map that grants the audit-log capability and
// names two IDs that parse.
TEST(LocalBackendNetLog, SourceNamesAuditLogIDsOnlyWhenGranted) {
  TestSystem s;
  auto b = s.NewBackend();
  ASSERT_TRUE(b.ok());
  // The source is fetched once, before any map is set, so each case also shows that it reads the
  // current map when called.
  auto src = s.engine->NetLogSource();
  ASSERT_NE(src, nullptr);
  const std::string nodeID = logid::NewPrivateID()->String(), domainID = logid::NewPrivateID()->String();
  const corvcfg::nodecap::Cap audit(corvcfg::CapabilityName("data-plane-audit-logs"));
  struct Case {
    const char* name;
    bool granted, exitFlows;
    std::string node, domain;
    bool wantIDs;
  };
  const Case cases[] = {
      {"not granted", false, false, nodeID, domainID, false},
      {"granted", true, false, nodeID, domainID, true},
      {"granted with exit flows", true, true, nodeID, domainID, true},
      {"no node ID", true, false, "", domainID, false},
      {"no domain ID", true, false, nodeID, "", false},
      {"bad node ID", true, false, "xyz", domainID, false},
      {"bad domain ID", true, false, nodeID, "xyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the map, so no grant or ID carries over to the next.
    auto nm = std::make_shared<netmap::NetworkMap>(*testing::TestNetMap());
    corvcfg::Node self = *nm->SelfNode;
    self.DataPlaneAuditLogID = c.node;
    corvcfg::NodeCapMap caps;
    // Indexing inserts the key with an empty value; the presence of the key alone is the grant.
    if (c.granted) (void)caps[audit];
    if (c.exitFlows) (void)caps[corvcfg::nodecap::Cap("log-exit-flows")];
    self.CapMap = caps;
    nm->SelfNode = corvcfg::NodeView(std::move(self));
    nm->DomainAuditLogID = c.domain;
    BackendAccess::setNetMap(**b, nm);
    const auto ids = src->NetLogIDs();
    if (c.wantIDs) {
      EXPECT_EQ(ids.first, c.node);
      EXPECT_EQ(ids.second, c.domain);
    } else {
      // One bad ID blanks both: with node "xyz" and a valid domain ID, the pair is still two empty
      // strings.
      EXPECT_EQ(ids, (std::pair<std::string, std::string>{}));
    }
    EXPECT_EQ(src->NetLogExitFlows(), c.exitFlows);
  }
  (*b)->Shutdown();
}

TEST(LocalBackendNew, WiresTheEngineAndLogsMissingTun) {
  TestSystem s;
  auto b = s.NewBackend();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(s.log->Count("[unexpected] failed to wire up PeerAPI port for engine "
                         "*halvern::ipnlocal::testing::FakeEngine"),
            1);
  // The lookups in the engine's order.
  const int byIP = s.log->IndexOf("engine: SetPeerByIPPacketFunc");
  const int cfg = s.log->IndexOf("engine: SetPeerConfigFunc");
  const int forIP = s.log->IndexOf("engine: SetPeerForIPFunc");
  // Only the first index needs the check against zero; the strict order then rules out a negative
  // index for the other two.
  EXPECT_TRUE(byIP >= 0 && byIP < cfg && cfg < forIP);
  EXPECT_NE(s.engine->GetFilter(), nullptr);
  // Before any map arrives, the normal and the jailed filter are the same one.
  EXPECT_EQ(s.engine->GetFilter(), s.engine->GetJailedFilter());
  EXPECT_EQ((*b)->State(), ipn::State::NoState);
  EXPECT_NE(s.sys->UserMetricsRegistry()->String().find("corvaned_advertised_routes"), std::string::npos);
  // No automatic client yet: the container's Noise requests fail plainly.
  auto rt = s.sys->NoiseRoundTripper.Get();
  auto r = rt->RoundTrip(httpclient::Request{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no client");
  (*b)->Shutdown();
}

TEST(LocalBackendPackage, ControlDebugFlagsSplitAtEveryComma) {
  envknob::Setenv("QV_DEBUG_CONTROL_FLAGS", "");
  EXPECT_TRUE(getControlDebugFlags().empty());
  envknob::Setenv("QV_DEBUG_CONTROL_FLAGS", "a,,b");
  // Two commas give three entries, and the empty middle one is kept; an empty variable gives no
  // entries, not one empty string.
  EXPECT_EQ(getControlDebugFlags(), (std::vector<std::string>{"a", "", "b"}));
  envknob::Setenv("QV_DEBUG_CONTROL_FLAGS", "");
}

TEST(LocalBackendPackage, AttestationKeyIsNeverMadeHere) {
  registerPackage();
  EXPECT_TRUE(feature::HookGenerateAttestationKeyIfEmpty.IsSet());
  persist::Persist st;
  testing::EventLog log;
  auto r = generateAttestationKeyIfEmpty(st, log.Logf());
  ASSERT_TRUE(r.ok());
  // Making no key is reported as success with false, not as an error, and nothing is logged.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log.Events().empty());
}

TEST(LocalBackendShutdown, RunsOnceAndLeavesNoTasks) {
  TestSystem s(TestSystemOptions{.magicSock = true});
  // Taken once the system is running, so its own tasks are part of the baseline and only the
  // backend's must go.
  const int64_t before = runtimetest::TaskBaseline();
  const auto clients = openBusClients(*s.bus);
  {
    auto r = s.NewBackend();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto b = *r;
    auto cc = std::make_shared<testing::FakeControlClient>(s.log);
    BackendAccess::setControlClient(*b, cc);
    BackendAccess::setPrefs(*b, true, false, true);
    b->currentNode()->SetNetMap(testing::TestNetMap());
    // Entering Starting asks the engine for a status on a tracked task.
    BackendAccess::stateMachine(*b);
    EXPECT_EQ(b->State(), ipn::State::Starting);
    // The request runs on its own task, so the test waits for it to be logged before shutting
    // down.
    ASSERT_TRUE(s.log->WaitFor("engine: RequestStatus"));
    EXPECT_EQ(openBusClients(*s.bus).count("ipnlocal.LocalBackend"), 1u);
    b->Shutdown();
    // The second call must do nothing: the engine and the control client are each closed once in
    // the counts below.
    b->Shutdown();
    EXPECT_EQ(s.log->Count("engine: Close"), 1);
    EXPECT_EQ(s.log->Count("cc: Shutdown"), 1);
    EXPECT_TRUE(BackendAccess::eventClientClosed(*b));
    EXPECT_EQ(openBusClients(*s.bus), clients);
    // Checked with no wait, so Shutdown itself has to see the tracked tasks finished before it
    // returns.
    EXPECT_EQ(b->trackedTasksRunning(), 0);
  }
  // Tasks end a moment after they report done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 5 ms and gives up after 30 seconds, so a leaked task fails the check below instead
  // of hanging the test.
  while (LiveTasks() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(LiveTasks(), before);
}

TEST(LocalBackendDeathTest, HookCallingBackAbortsInsteadOfDeadlocking) {
  // This style runs the test binary afresh for the child process instead of relying on a bare
  // fork, which matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The system and backend are built inside the statement so that they live in the child that
  // aborts; the hook calls State on the same task that is changing the state.
  EXPECT_DEATH(
      {
        TestSystem s;
        auto b = *s.NewBackend();
        LocalBackend* raw = b.get();
        b->extHost()->Hooks().BackendStateChange.Add([raw](ipn::State) { (void)raw->State(); });
        BackendAccess::enterState(*b, ipn::State::Stopped);
      },
      "ipnlocal: State called back with the backend lock held");
}

}  // namespace
}  // namespace halvern::ipnlocal
