// Component debug logging on the fake clock, disco key rotation, Noise
// requests without a client and the push token.
#include <gtest/gtest.h>

#include <atomic>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/periphery_test_util.h"
#include "runtime/task.h"
#include "util/osuser/osuser.h"

namespace halvern::ipnlocal {

namespace {

using testing::BackendAccess;
using testing::PeripheryAccess;
using testing::TestSystem;
using testing::TestSystemOptions;

// An unreadable key comes back as its error message in angle brackets, which cannot equal a number
// and shows the cause in the failure output.
std::string storedUntil(TestSystem& s, const std::string& component) {
  Result<std::string> v = s.store->ReadState("_debug_" + component + "_until");
  return v.ok() ? *v : "<" + v.error().Message() + ">";
}

class ComponentDebugLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = s_.NewBackend();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    b_ = *r;
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when b_ is still null.
    if (b_) b_->Shutdown();
  }
  // Declared before b_ and so destroyed after it: the fixture's hold on the backend goes before
  // the clock, log and store.
  TestSystem s_{TestSystemOptions{.magicSock = true}};
  std::shared_ptr<LocalBackend> b_;
};

TEST_F(ComponentDebugLoggingTest, PastAndZeroEndTimes) {
  const Time past = s_.clock->Now().Add(-kHour);
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. A past end time is
  // accepted and stored but leaves logging off, and reading it back gives the zero time.
  ASSERT_FALSE(b_->SetComponentDebugLogging("magicsock", past));
  EXPECT_EQ(storedUntil(s_, "magicsock"), std::to_string(past.Unix()));
  EXPECT_FALSE(s_.magicConn->DebugLoggingEnabled());
  EXPECT_EQ(s_.log->Count("debugging logging for component \"magicsock\" disabled"), 1);
  EXPECT_TRUE(b_->GetComponentDebugLogging("magicsock").IsZero());

  // The zero time is accepted too and is written as 0 instead of leaving the key absent.
  ASSERT_FALSE(b_->SetComponentDebugLogging("syspolicy", Time()));
  EXPECT_EQ(storedUntil(s_, "syspolicy"), "0");
}

TEST_F(ComponentDebugLoggingTest, ALaterPeriodReplacesTheEarlierOne) {
  const Time start = s_.clock->Now();
  ASSERT_FALSE(b_->SetComponentDebugLogging("magicsock", start.Add(10 * kMinute)));
  EXPECT_TRUE(s_.magicConn->DebugLoggingEnabled());
  // The fake clock starts at 22:13:20, so ten minutes on gives the 22:23:20 in the message.
  EXPECT_EQ(s_.log->Count("debugging logging for component \"magicsock\" enabled for 10m0s (until 2023-11-14T22:23:20Z)"),
            1);
  const Time hour = start.Add(kHour);
  ASSERT_FALSE(b_->SetComponentDebugLogging("magicsock", hour));
  EXPECT_EQ(storedUntil(s_, "magicsock"), std::to_string(hour.Unix()));

  // 15 minutes is past the first period's end at 10 and well before the second's at 60. Were the
  // first timer still in effect, it would have turned logging off by now.
  s_.clock->Advance(15 * kMinute);
  EXPECT_TRUE(s_.magicConn->DebugLoggingEnabled());
  EXPECT_TRUE(b_->GetComponentDebugLogging("magicsock").Equal(hour));
  EXPECT_EQ(s_.log->Count("(by timer)"), 0);

  // 15 + 45 = 60 minutes, exactly the end of the second period, when its timer fires.
  s_.clock->Advance(45 * kMinute);
  EXPECT_FALSE(s_.magicConn->DebugLoggingEnabled());
  EXPECT_EQ(s_.log->Count("debugging logging for component \"magicsock\" disabled (by timer)"), 1);
  // One second past the end, so the check does not depend on how the exact end instant is treated.
  s_.clock->Advance(kSecond);
  EXPECT_TRUE(b_->GetComponentDebugLogging("magicsock").IsZero());
}

TEST_F(ComponentDebugLoggingTest, UnknownComponentsStoreNothing) {
  // The empty name is refused like any other unknown one; for it the key looked up below is
  // "_debug__until".
  for (const std::string c : {"sockstats", "radio", ""}) {
    Error err = b_->SetComponentDebugLogging(c, s_.clock->Now().Add(kHour));
    ASSERT_TRUE(err) << c;
    EXPECT_EQ(err.Message(), Sprintf("unknown component %q", c));
    EXPECT_FALSE(s_.store->ReadState("_debug_" + c + "_until").ok()) << c;
    EXPECT_TRUE(b_->GetComponentDebugLogging(c).IsZero());
  }
}

TEST(ComponentDebugLoggingRestart, StoredEndTimeTurnsTheComponentOnAtConstruction) {
  TestSystem s{TestSystemOptions{.magicSock = true}};
  const Time until = s.clock->Now().Add(5 * kMinute);
  // The value must be in the store before NewBackend, since construction is what reads it. Only
  // whole seconds are stored, so the Equal below relies on the fake clock standing on a whole
  // second.
  ASSERT_FALSE(ipn::PutStoreInt(*s.store, "_debug_magicsock_until", until.Unix()));
  auto b = *s.NewBackend();
  EXPECT_TRUE(s.magicConn->DebugLoggingEnabled());
  EXPECT_TRUE(b->GetComponentDebugLogging("magicsock").Equal(until));
  s.clock->Advance(5 * kMinute);
  EXPECT_FALSE(s.magicConn->DebugLoggingEnabled());
  b->Shutdown();
}

// The WantRunning values of the prefs notifications, in order.
class prefsWatcher : public testing::NotifyWatcher {
 public:
  explicit prefsWatcher(LocalBackend& b)
      : NotifyWatcher(b, 0, [](const ipn::Notify& n) -> std::optional<std::string> {
          // Notifications without prefs yield no event; otherwise unrelated ones would upset the
          // exact list compared in WithWantRunningGoesDownAndUp.
          if (!n.Prefs.Valid()) return std::nullopt;
          return n.Prefs->WantRunning ? "want=true" : "want=false";
        }) {}
};

TEST(DebugRotateDiscoKey, WithoutWantRunningThePrefsStay) {
  TestSystem s{TestSystemOptions{.magicSock = true}};
  auto b = *s.NewBackend();
  // The first flag is WantRunning; it is the only one that differs from the next test's setup.
  BackendAccess::setPrefs(*b, false, false, true);
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(s.log));
  const key::DiscoPublic before = s.magicConn->DiscoPublicKey();
  const ipn::PrefsView prefsBefore = BackendAccess::prefs(*b);
  ASSERT_FALSE(b->DebugRotateDiscoKey());
  EXPECT_NE(s.magicConn->DiscoPublicKey(), before);
  EXPECT_EQ(s.log->Count("cc: SetDiscoPublicKey"), 1);
  // Comparing the pointers is stricter than comparing values: it shows that the prefs record was
  // not replaced, not even by an equal one.
  EXPECT_EQ(BackendAccess::prefs(*b).get(), prefsBefore.get());
  b->Shutdown();
}

TEST(DebugRotateDiscoKey, WithWantRunningGoesDownAndUp) {
  TestSystem s{TestSystemOptions{.magicSock = true}};
  auto b = *s.NewBackend();
  BackendAccess::setPrefs(*b, true, false, true);
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(s.log));
  const key::DiscoPublic before = s.magicConn->DiscoPublicKey();
  {
    // The watcher must exist before the rotation to see both edits, and its scope ends it before
    // Shutdown.
    prefsWatcher w(*b);
    ASSERT_FALSE(b->DebugRotateDiscoKey());
    // Waits for both notifications before the list is read. The order matters: the node has to go
    // down first and end up running again.
    ASSERT_TRUE(w.log().WaitFor("want=", 2));
    EXPECT_EQ(w.log().Events(), (std::vector<std::string>{"want=false", "want=true"}));
  }
  EXPECT_NE(s.magicConn->DiscoPublicKey(), before);
  EXPECT_EQ(s.log->Count("cc: SetDiscoPublicKey"), 1);
  EXPECT_TRUE(BackendAccess::prefs(*b)->WantRunning);
  b->Shutdown();
}

TEST(DoNoiseRequest, NeedsAnAutomaticClient) {
  TestSystem s;
  auto b = *s.NewBackend();
  // A new backend has no control client yet, so the cast in DoNoiseRequest starts from null.
  Result<httpclient::Response> r = b->DoNoiseRequest(httpclient::Request{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no client");
  // A client that is not the automatic one has no Noise channel either.
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(s.log));
  r = b->DoNoiseRequest(httpclient::Request{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no client");
  b->Shutdown();
}

TEST(SetPushDeviceToken, TheSameTokenTwiceSendsHostinfoOnce) {
  TestSystem s;
  auto b = *s.NewBackend();
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(s.log));
  PeripheryAccess::setHostinfo(*b);
  b->SetPushDeviceToken("tok-1");
  // The second Swap returns "tok-1" itself, so the call stops before sending and the count stays
  // at 1.
  b->SetPushDeviceToken("tok-1");
  EXPECT_EQ(s.log->Count("cc: SetHostinfo"), 1);
  EXPECT_EQ(BackendAccess::hostInfoWithServices(*b).PushDeviceToken, "tok-1");
  b->SetPushDeviceToken("tok-2");
  EXPECT_EQ(s.log->Count("cc: SetHostinfo"), 2);
  b->Shutdown();
}

TEST(DebugForwards, WithoutAMagicSocketTheyFail) {
  TestSystem s;
  auto b = *s.NewBackend();
  // All seven calls run, in the order written, while the list is built; the loop then only looks
  // at their results.
  for (const Error& err : {b->DebugRebind(), b->DebugReSTUN(), b->DebugPickNewZUZU(), b->DebugBreakZUZUConns(),
                           b->DebugRotateDiscoKey(), b->DebugSetHomeless(true), b->DebugForcePreferZUZU(1)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "magic socket not available");
  }
  EXPECT_FALSE(b->DebugFailoverZUZU().ok());
  // Component logging does not use the shared error: without a magic socket the component itself
  // is unknown.
  EXPECT_EQ(b->SetComponentDebugLogging("magicsock", s.clock->Now().Add(kHour)).Message(),
            "unknown component \"magicsock\"");
  EXPECT_FALSE(b->DebugPeerRelayServers().ok());
  // This one succeeds without a socket, because it reads the current node, which has no peers
  // here.
  Result<std::map<std::string, std::string>> keys = b->DebugPeerDiscoKeys();
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
  b->Shutdown();
}

TEST(DebugForceNetmapUpdate, ReappliesTheCurrentMap) {
  TestSystem s{TestSystemOptions{.magicSock = true}};
  auto b = *s.NewBackend();
  // Covers the branch with a null map, which must succeed and not dereference it.
  ASSERT_FALSE(b->DebugForceNetmapUpdate());  // no map yet
  BackendAccess::setNetMap(*b, testing::TestNetMap());
  const auto nm = b->NetMapWithPeers();
  ASSERT_FALSE(b->DebugForceNetmapUpdate());
  ASSERT_NE(b->NetMapWithPeers(), nullptr);
  // The map is compared by its node's stable ID, so the test does not require the very same object
  // back.
  EXPECT_EQ(b->NetMapWithPeers()->SelfNode->StableID, nm->SelfNode->StableID);
  b->Shutdown();
}

TEST(QueryDNS, WithoutADNSManager) {
  testing::TestSystem s;
  auto b = *s.NewBackend();
  // A missing manager has to come back as an error, which callers can tell from an empty answer.
  Result<LocalBackend::DNSQueryResult> r = b->QueryDNS(Background(), "example.com", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "DNS manager not available");
  Result<LocalBackend::OSDNSConfig> os = b->GetDNSOSConfig();
  ASSERT_FALSE(os.ok());
  EXPECT_EQ(os.error().Message(), "DNS manager not available");
  b->Shutdown();
}

TEST(OperatorUser, LooksUpOnlyANamedOperator) {
  std::atomic<int> runs{0};
  osuser::ResetGetentProbeForTest();
  // Stands in for running getent: "root" gets a passwd line, any other name exit status 2,
  // getent's code for a key not found. The counter shows whether a lookup took place at all.
  osuser::SetGetentRunnerForTest([&runs](const std::vector<std::string>& args, Duration) -> Result<std::string> {
    runs++;
    if (args.back() == "root") return std::string("root:x:0:0:root:/root:/bin/sh\n");
    return MakeError<osuser::ExitError>(2);
  });
  TestSystem s;
  auto b = *s.NewBackend();
  ipn::Prefs p = ipn::NewPrefs();
  BackendAccess::setPrefsRecord(*b, p);
  EXPECT_EQ(b->OperatorUserName(), "");
  EXPECT_EQ(b->OperatorUserID(), "");
  // With no operator named, both getters return an empty string without running a lookup.
  EXPECT_EQ(runs.load(), 0);

  p.OperatorUser = "root";
  BackendAccess::setPrefsRecord(*b, p);
  EXPECT_EQ(b->OperatorUserName(), "root");
  // The "0" is the third field of the passwd line "root:x:0:0:...", the user ID.
  EXPECT_EQ(b->OperatorUserID(), "0");

  p.OperatorUser = "no-such-operator-h69";
  BackendAccess::setPrefsRecord(*b, p);
  // A failed lookup returns the same empty string as having no operator; only the log line tells
  // the two apart.
  EXPECT_EQ(b->OperatorUserID(), "");
  EXPECT_EQ(s.log->Count("error looking up operator \"no-such-operator-h69\" uid: user: unknown user no-such-operator-h69"),
            1);
  b->Shutdown();
  // The runner holds a reference to the local runs, so it has to be removed before the test
  // returns, or a later lookup would write to a dead variable.
  osuser::SetGetentRunnerForTest(nullptr);
  osuser::ResetGetentProbeForTest();
}

}  // namespace
}  // namespace halvern::ipnlocal
