#include <gtest/gtest.h>

#include "ipn/ipnlocal/prefs_test_util.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::PrefsAccess;
using testing::PrefsFixture;

TEST(SysPolicy, ExitNodeSettings) {
  struct tc {
    const char* name;
    std::function<void(policyclient::testing::MapClient&)> policy;
    std::function<void(ipn::Prefs&)> before;
    bool changed;
    std::function<void(const ipn::Prefs&)> check;
  };
  const tc cases[] = {
      {"auto: with an empty expression pins the literal ID",
       [](auto& pc) { pc.Set(pkey::ExitNodeID, std::string("auto:")); }, [](ipn::Prefs&) {}, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("auto:"));
         EXPECT_FALSE(p.AutoExitNode.IsSet());
       }},
      {"a chosen allowed node stays under pinned automatic selection",
       [](auto& pc) {
         pc.Set(pkey::ExitNodeID, std::string("auto:any"));
         pc.Set(pkey::AllowedSuggestedExitNodes, std::vector<std::string>{"n5", "n6"});
       },
       [](ipn::Prefs& p) {
         p.AutoExitNode = ipn::ExitNodeExpression("any");
         p.ExitNodeID = corvcfg::StableNodeID("n5");
       },
       false, [](const ipn::Prefs& p) { EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("n5")); }},
      {"a node outside the allowed list gives way to the placeholder",
       [](auto& pc) {
         pc.Set(pkey::ExitNodeID, std::string("auto:any"));
         pc.Set(pkey::AllowedSuggestedExitNodes, std::vector<std::string>{"n6"});
       },
       [](ipn::Prefs& p) { p.ExitNodeID = corvcfg::StableNodeID("n5"); }, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("auto:any"));
         EXPECT_EQ(p.AutoExitNode, ipn::ExitNodeExpression("any"));
       }},
      {"an ID pins the node and clears an address",
       [](auto& pc) { pc.Set(pkey::ExitNodeID, std::string("n9")); },
       [](ipn::Prefs& p) { p.ExitNodeIP = netip::MustParseAddr("100.64.0.9"); }, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("n9"));
         EXPECT_FALSE(p.ExitNodeIP.IsValid());
       }},
      {"an unparsable address changes nothing but the expression",
       [](auto& pc) { pc.Set(pkey::ExitNodeIP, std::string("100.64.0.999")); },
       [](ipn::Prefs& p) {
         p.AutoExitNode = ipn::ExitNodeExpression("any");
         p.ExitNodeID = corvcfg::StableNodeID("n5");
       },
       true,
       [](const ipn::Prefs& p) {
         EXPECT_FALSE(p.AutoExitNode.IsSet());
         EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("n5"));
         EXPECT_FALSE(p.ExitNodeIP.IsValid());
       }},
      {"an address that matches no peer is kept",
       [](auto& pc) { pc.Set(pkey::ExitNodeIP, std::string("100.64.0.77")); },
       [](ipn::Prefs& p) { p.ExitNodeID = corvcfg::StableNodeID("n5"); }, true,
       [](const ipn::Prefs& p) {
         EXPECT_TRUE(p.ExitNodeID.empty());
         EXPECT_EQ(p.ExitNodeIP, netip::MustParseAddr("100.64.0.77"));
       }},
      {"login URL and host name",
       [](auto& pc) {
         pc.Set(pkey::LoginURL, std::string("https://ctl.test"));
         pc.Set(pkey::Hostname, std::string("pinned"));
       },
       [](ipn::Prefs& p) { p.Hostname = "mine"; }, true,
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ControlURL, "https://ctl.test");
         EXPECT_EQ(p.Hostname, "pinned");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    c.policy(*f.polc);
    ipn::Prefs p = ipn::NewPrefs();
    c.before(p);
    EXPECT_EQ(PrefsAccess::reconcile(*f.b, p), c.changed);
    c.check(p);
  }
}

TEST(SysPolicy, PreferenceOptionRows) {
  using ptype::kAlwaysByPolicy;
  using ptype::kNeverByPolicy;
  struct tc {
    const pkey::Key* key;
    ptype::PreferenceOption opt;
    std::function<bool(const ipn::Prefs&)> field;
  };
  const tc cases[] = {
      {&pkey::EnableIncomingConnections, kNeverByPolicy, [](const ipn::Prefs& p) { return !p.ShieldsUp; }},
      {&pkey::EnableServerMode, kAlwaysByPolicy, [](const ipn::Prefs& p) { return p.ForceDaemon; }},
      {&pkey::ExitNodeAllowLANAccess, kAlwaysByPolicy, [](const ipn::Prefs& p) { return p.ExitNodeAllowLANAccess; }},
      {&pkey::EnableCorvaneDNS, kNeverByPolicy, [](const ipn::Prefs& p) { return p.CorpDNS; }},
      {&pkey::EnableCorvaneSubnets, kAlwaysByPolicy, [](const ipn::Prefs& p) { return p.RouteAll; }},
      {&pkey::CheckUpdates, kNeverByPolicy, [](const ipn::Prefs& p) { return p.AutoUpdate.Check; }},
      {&pkey::ApplyUpdates, kNeverByPolicy, [](const ipn::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); }},
      {&pkey::EnableRunExitNode, kAlwaysByPolicy, [](const ipn::Prefs& p) { return p.AdvertisesExitNode(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key->String());
    PrefsFixture f;
    const bool want = c.opt == kAlwaysByPolicy;
    ipn::Prefs p = ipn::NewPrefs();
    p.AutoUpdate.Apply.Set(true);
    if (c.field(p) == want) FAIL() << "the row must start away from the policy's value";
    f.polc->Set(*c.key, c.opt);
    EXPECT_TRUE(PrefsAccess::reconcile(*f.b, p));
    EXPECT_EQ(c.field(p), want);
    EXPECT_FALSE(PrefsAccess::reconcile(*f.b, p));
    // "user-decides" leaves the value alone either way.
    f.polc->Set(*c.key, ptype::kShowChoiceByPolicy);
    ipn::Prefs q = p;
    EXPECT_FALSE(PrefsAccess::reconcile(*f.b, q));
    // A lookup error skips the row.
    f.polc->Set(*c.key, Errorf("broken"));
    ipn::Prefs r = ipn::NewPrefs();
    r.AutoUpdate.Apply.Set(true);
    EXPECT_FALSE(PrefsAccess::reconcile(*f.b, r));
  }
}

// "AlwaysOn.Enabled" keeps the engine on until the user stops it; a change
// of either always-on setting ends the user's override.
TEST(SysPolicy, AlwaysOnAndItsOverride) {
  PrefsFixture f;
  f.polc->Set(pkey::AlwaysOn, true);
  PrefsAccess::setPrefs(*f.b, ipn::NewPrefs());
  EXPECT_TRUE(f.Prefs()->WantRunning);
  ipn::MaskedPrefs off;
  off.Prefs.WantRunning = false;
  off.WantRunningSet = true;
  ASSERT_TRUE(f.b->EditPrefsAs(off, ipnauth::Self()).ok());
  EXPECT_FALSE(f.Prefs()->WantRunning);
  ipn::MaskedPrefs host;
  host.Prefs.Hostname = "still-off";
  host.HostnameSet = true;
  ASSERT_TRUE(f.b->EditPrefsAs(host, ipnauth::Self()).ok());
  EXPECT_FALSE(f.Prefs()->WantRunning);
  f.polc->Notify({pkey::AlwaysOnOverrideWithReason});
  EXPECT_TRUE(f.Prefs()->WantRunning);
  EXPECT_EQ(f.ts.log->Count("syspolicy: changed profile prefs: "), 1) << f.Log();
}

TEST(SysPolicy, DefaultClientChangesNothingAndLogsNothing) {
  testing::TestSystem ts;
  auto b = *ts.NewBackend();
  for (bool auto_exit : {false, true}) {
    ipn::Prefs p = ipn::NewPrefs();
    p.ShieldsUp = true;
    p.Hostname = "h";
    p.ExitNodeID = corvcfg::StableNodeID("n1");
    if (auto_exit) p.RouteAll = true;
    const ipn::Prefs before = p;
    EXPECT_FALSE(testing::PrefsAccess::reconcile(*b, p));
    EXPECT_TRUE(p.Equals(before));
  }
  EXPECT_EQ(ts.log->Count("reconciled"), 0);
  EXPECT_EQ(ts.log->Count("syspolicy"), 0);
  b->Shutdown();
}

TEST(SysPolicy, WatchersAskingForPolicyGetTheSnapshotOnEachChange) {
  PrefsFixture f;
  f.polc->SetSnapshot(setting::Snapshot::New({}));
  const size_t before = f.polc->Callbacks();
  auto [ctx, cancel] = WithCancel(Background());
  Chan<std::shared_ptr<const ipn::Notify>> got(8);
  DoneChan added(0);
  Task t = Go("policywatch", [&, ctx = ctx] {
    f.b->WatchNotifications(ctx, ipn::NotifySysPolicyChanges, [added] { added.Close(); },
                            [&](const std::shared_ptr<const ipn::Notify>& n) {
                              got.TrySend(n);
                              return true;
                            });
  });
  added.Recv();
  EXPECT_EQ(f.polc->Callbacks(), before + 1);
  ASSERT_NE(got.Recv()->Policy, nullptr);  // the initial one
  f.polc->Notify({pkey::Hostname});
  auto n = got.Recv();
  EXPECT_NE(n->Policy, nullptr);
  EXPECT_FALSE(n->Version.empty());
  cancel();
  t.Join();
  EXPECT_EQ(f.polc->Callbacks(), before);
}

}  // namespace
}  // namespace halvern::ipnlocal
