/*
 * Drives preference edits through a real backend on a test system and checks the stored prefs, the
 * log, the notifications and the counters. Most tests seed prefs with a fixture, build a
 * MaskedPrefs and call EditPrefsAs; a few go through PrefsAccess to reach setPrefsLocked or
 * private state directly. In a MaskedPrefs a value counts when its Set flag is on, so an edit that
 * clears a field sets the flag and leaves the value empty. Time moves when a test advances the
 * fixture's clock, which makes the reconnect cases exact.
 */
#include <gtest/gtest.h>

#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "types/wire/codec.h"
#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::PrefsAccess;
using testing::PrefsFixture;

// An actor whose answer to the profile access check is fixed at construction: an empty Error
// allows, another is returned as the refusal. The remaining overrides just describe an ordinary
// user without admin rights.
class editTestActor final : public ipnauth::Actor {
 public:
  explicit editTestActor(Error deny = Error()) : deny_(std::move(deny)) {}
  Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                           const ipnauth::AuditLogFunc&) const override {
    return deny_;
  }
  std::pair<ipnauth::ClientID, bool> Client() const override { return {ipnauth::NoClientID, false}; }
  Context Ctx() const override { return Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return "u1"; }
  Result<std::string> Username() const override { return std::string("u1"); }

 private:
  Error deny_;
};

// Prefs of a node that is logged in and running. The private keys are fresh on each call, so a
// test that compares keys has to keep the value it seeded.
ipn::Prefs runningWithKey() {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.Persist.emplace();
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->NetworkLockKey = key::NewNLPrivate();
  p.Persist->NodeID = corvcfg::StableNodeID("self");
  p.Persist->UserProfile.LoginName = "alice@devnet";
  return p;
}

TEST(PrefsEdit, EditEqualInEffectStoresAndSendsNothing) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.Hostname = "h1";
  f.Seed(p);
  // Seeding may itself notify, so the notes are cleared before counting.
  f.ClearNotes();
  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "h1";
  mp.HostnameSet = true;
  auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Hostname, "h1");
  EXPECT_EQ(f.PrefsNotes(), 0u);
  // The log line is written after the comparison with the stored prefs, so its absence shows that
  // the edit ended at that comparison.
  EXPECT_EQ(f.ts.log->Count("EditPrefs: "), 0);

  // The same edit with another value must take the full path: one store and one notification.
  mp.Prefs.Hostname = "h2";
  r = f.b->EditPrefsAs(mp, ipnauth::Self());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.Prefs()->Hostname, "h2");
  EXPECT_EQ(f.PrefsNotes(), 1u);
}

// The adjustment rules, each over the edit as the caller wrote it.
TEST(PrefsEdit, AdjustmentRules) {
  const corvcfg::StableNodeID autoAny("auto:any");
  struct tc {
    const char* name;
    std::function<void(ipn::Prefs&)> before;
    std::function<void(ipn::MaskedPrefs&)> edit;
    std::function<void(const ipn::Prefs&)> check;
  };
  const tc cases[] = {
      {"clearing the exit node forgets the prior",
       [](ipn::Prefs& p) {
         p.ExitNodeID = corvcfg::StableNodeID("n1");
         p.InternalExitNodePrior = corvcfg::StableNodeID("n0");
       },
       [](ipn::MaskedPrefs& mp) { mp.ExitNodeIDSet = true; },
       [](const ipn::Prefs& p) {
         EXPECT_TRUE(p.ExitNodeID.empty());
         EXPECT_TRUE(p.InternalExitNodePrior.empty());
       }},
      {"clearing automatic selection clears its placeholder",
       [&](ipn::Prefs& p) {
         p.AutoExitNode = ipn::ExitNodeExpression("any");
         p.ExitNodeID = autoAny;
       },
       [](ipn::MaskedPrefs& mp) { mp.AutoExitNodeSet = true; },
       [](const ipn::Prefs& p) {
         EXPECT_TRUE(p.ExitNodeID.empty());
         EXPECT_FALSE(p.AutoExitNode.IsSet());
       }},
      {"an explicit exit node ends automatic selection",
       [](ipn::Prefs& p) { p.AutoExitNode = ipn::ExitNodeExpression("any"); },
       [](ipn::MaskedPrefs& mp) {
         mp.Prefs.ExitNodeID = corvcfg::StableNodeID("n7");
         mp.ExitNodeIDSet = true;
       },
       [](const ipn::Prefs& p) {
         EXPECT_EQ(p.ExitNodeID, corvcfg::StableNodeID("n7"));
         EXPECT_FALSE(p.AutoExitNode.IsSet());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, so no prefs carry over from the one before.
    PrefsFixture f;
    ipn::Prefs p = ipn::NewPrefs();
    c.before(p);
    f.Seed(p);
    ipn::MaskedPrefs mp;
    c.edit(mp);
    auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    c.check(*f.Prefs());
  }
}

// The cases share one backend. Each must fail with the exact message, keep the seeded hostname and
// send no notification, so one case leaves nothing behind for the next.
TEST(PrefsEdit, RefusalsLeaveThePrefsAlone) {
  PrefsFixture f;
  ipn::Prefs seeded = ipn::NewPrefs();
  seeded.Hostname = "kept";
  f.Seed(seeded);
  const auto route = [](const char* s) { return netip::MustParsePrefix(s); };
  struct tc {
    const char* name;
    std::function<void(ipn::MaskedPrefs&)> edit;
    std::string want;
  };
  const tc cases[] = {
      {"internal field",
       [](ipn::MaskedPrefs& mp) {
         mp.Prefs.InternalExitNodePrior = corvcfg::StableNodeID("x");
         mp.InternalExitNodePriorSet = true;
       },
       "can't set Internal fields"},
      {"host bits in a route",
       [&](ipn::MaskedPrefs& mp) {
         mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{route("10.0.0.1/24")};
         mp.AdvertiseRoutesSet = true;
       },
       "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24"},
      {"two rules fail: one error, two lines",
       [&](ipn::MaskedPrefs& mp) {
         mp.Prefs.Hostname = "badhostname.corvane.";
         mp.HostnameSet = true;
         mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{route("fd00::1/64")};
         mp.AdvertiseRoutesSet = true;
       },
       "bad hostname [test]\nroute fd00::1/64 has non-address bits set; expected fd00::/64"},
      {"advertise and use an exit node",
       [&](ipn::MaskedPrefs& mp) {
         mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{route("0.0.0.0/0"), route("::/0")};
         mp.AdvertiseRoutesSet = true;
         mp.Prefs.ExitNodeID = corvcfg::StableNodeID("n1");
         mp.ExitNodeIDSet = true;
       },
       "Cannot advertise an exit node and use an exit node at the same time."},
      {"a policy pins the exit node",
       [](ipn::MaskedPrefs& mp) {
         mp.Prefs.ExitNodeID = corvcfg::StableNodeID("n1");
         mp.ExitNodeIDSet = true;
       },
       "exit node cannot be changed: managed by policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a policy pins the exit node") {
      // The value is no valid address, yet the edit is refused: for the access check it is enough
      // that the policy is set.
      f.polc->Set(pkey::ExitNodeIP, std::string("not-an-address"));
    }
    f.ClearNotes();
    ipn::MaskedPrefs mp;
    c.edit(mp);
    auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(f.Prefs()->Hostname, "kept");
    EXPECT_EQ(f.PrefsNotes(), 0u);
  }
}

TEST(PrefsEdit, ShieldsUpIsRefusedWhileReviraIsOn) {
  testing::ServeNode n;
  const auto serve = [&](const char* json) {
    ipn::ServeConfig c;
    HV_CHECK(!wire::Unmarshal(json, &c), "serve config");
    return n.b->SetServeConfig(c, "");
  };
  // An Error is true on failure, so ASSERT_FALSE here means the config was accepted.
  ASSERT_FALSE(serve(R"({"AllowFunnel":{"node.example:443":true}})"));
  ipn::MaskedPrefs mp;
  mp.Prefs.ShieldsUp = true;
  mp.ShieldsUpSet = true;
  auto r = n.b->EditPrefsAs(mp, ipnauth::Self());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Cannot enable shields-up when Revira is enabled.");
  EXPECT_FALSE(n.b->Prefs()->ShieldsUp);
  ipn::Prefs full = *n.b->Prefs();
  full.ShieldsUp = true;
  // CheckPrefs on full prefs must give the same answer as the edit, as both end in
  // checkPrefsLocked.
  EXPECT_EQ(n.b->CheckPrefs(full).Message(), "Cannot enable shields-up when Revira is enabled.");

  ASSERT_FALSE(serve(R"({"AllowFunnel":{"node.example:443":false}})"));
  // The refused edit is sent again unchanged; with the config switched off it now goes through.
  ASSERT_TRUE(n.b->EditPrefsAs(mp, ipnauth::Self()).ok());
  EXPECT_TRUE(n.b->Prefs()->ShieldsUp);
}

TEST(PrefsEdit, AccessCheckForStoppingUsesTheActor) {
  PrefsFixture f;
  f.Seed(runningWithKey());
  ipn::MaskedPrefs mp;
  mp.Prefs.WantRunning = false;
  mp.WantRunningSet = true;
  auto r = f.b->EditPrefsAs(mp, editTestActor(Errorf("access denied")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "access denied");
  EXPECT_TRUE(f.Prefs()->WantRunning);
  // The refusal is logged together with the edit that caused it.
  EXPECT_EQ(f.ts.log->Count("EditPrefs(MaskedPrefs{WantRunning=false}): access denied"), 1) << f.Log();
  // An actor built without an Error allows the same edit, which shows that the refusal came from
  // the actor alone.
  EXPECT_TRUE(f.b->EditPrefsAs(mp, editTestActor()).ok());
  EXPECT_FALSE(f.Prefs()->WantRunning);
}

TEST(PrefsEdit, LockedConfigFileRefusesEveryEditAndCheck) {
  // The empty string leaves Locked unset, which must lock just as true does.
  for (const char* locked : {"", "true"}) {
    SCOPED_TRACE(locked);
    PrefsFixture f;
    auto c = std::make_shared<conffile::Config>();
    c->Parsed.Version = "alpha0";
    c->Parsed.Locked = opt::Bool(locked);
    PrefsAccess::setConf(*f.b, c);
    ipn::MaskedPrefs mp;
    mp.Prefs.Hostname = "h";
    mp.HostnameSet = true;
    const std::string want = "can't reconfigure corvaned when using a config file; config file is locked";
    auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
    // Even default prefs are refused, because the lock is tested before the prefs are looked at.
    Error err = f.b->CheckPrefs(ipn::NewPrefs());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
  }
  PrefsFixture f;
  auto c = std::make_shared<conffile::Config>();
  c->Parsed.Locked.Set(false);
  PrefsAccess::setConf(*f.b, c);
  EXPECT_FALSE(f.b->CheckPrefs(ipn::NewPrefs()));
}

TEST(PrefsEdit, ProfileNameOfAnotherProfileIsRefused) {
  PrefsFixture f;
  ipn::Prefs p = runningWithKey();
  p.ProfileName = "work";
  f.Seed(p);
  EXPECT_FALSE(f.b->CheckPrefs(p));  // its own name
  // The name stays with the first profile. Once a new one is current, the id found for \"work\" is
  // no longer the current profile's, and the same prefs that passed above are refused.
  PrefsAccess::switchToNewProfile(*f.b);
  Error err = f.b->CheckPrefs(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "profile name \"work\" already in use");
}

TEST(PrefsEdit, SSHNeedsTheNodeCapabilityAndAnEnabledServer) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.RunSSH = true;
  EXPECT_FALSE(f.b->CheckPrefs(p));  // no map: counts as allowed
  BackendAccess::setNetMap(*f.b, testing::TestNetMap());
  Error err = f.b->CheckPrefs(p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Unable to enable local Corvane SSH server; not enabled on Corvnet."));
  // Both calls are made while the variable is set, and it is put back before the asserts: a
  // failing ASSERT leaves the test at once, and the setting would then reach later tests in the
  // process.
  envknob::Setenv("QV_DISABLE_SSH_SERVER", "true");
  err = f.b->CheckPrefs(p);
  ipn::MaskedPrefs mp;
  mp.Prefs.RunSSH = true;
  mp.RunSSHSet = true;
  auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
  envknob::Setenv("QV_DISABLE_SSH_SERVER", "");
  ASSERT_TRUE(err);
  // The two wordings come from different places. CheckPrefs gets its answer from the feature
  // check, while the edit is stopped earlier by checkEditPrefsAccessLocked.
  EXPECT_EQ(err.Message(), "The Corvane SSH server has been administratively disabled.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Corvane SSH server administratively disabled");
}

// Host information, the coordination client's Login and the state machine,
// in that order, when WantRunning turns on.
TEST(PrefsEdit, SetPrefsOrderWhenTurningOn) {
  PrefsFixture f;
  ipn::Prefs p = runningWithKey();
  p.WantRunning = false;
  f.Seed(p);
  BackendAccess::setNetMap(*f.b, testing::TestNetMap());
  BackendAccess::setState(*f.b, ipn::State::Stopped);
  // Events from the setup are cut off, so that a line logged while seeding can't be taken for one
  // from the change under test.
  const size_t before = f.ts.log->Events().size();
  p.WantRunning = true;
  p.Hostname = "renamed";
  const ipn::PrefsView stored = PrefsAccess::setPrefs(*f.b, p);
  EXPECT_TRUE(stored->WantRunning);
  EXPECT_EQ(stored->Persist->PrivateNodeKey, p.Persist->PrivateNodeKey);
  auto events = f.ts.log->Events();
  events.erase(events.begin(), events.begin() + long(before));
  // Finds the first event that contains the text, or gives -1 when there is none.
  auto index = [&](std::string_view part) {
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].find(part) != std::string::npos) return int(i);
    }
    return -1;
  };
  const int hostinfo = index("cc: SetHostinfo");
  const int transition = index("transitioning to running; doing Login...");
  const int login = index("cc: Login");
  const int state = index("Switching ipn state");
  std::string all;
  for (const auto& e : events) all += e + "\n";
  ASSERT_GE(hostinfo, 0) << all;
  ASSERT_GE(login, 0) << all;
  ASSERT_GE(state, 0) << all;
  // transition has no ASSERT of its own, but a missing line would be -1, and with hostinfo at 0 or
  // above this comparison would fail.
  EXPECT_LT(hostinfo, transition) << all;
  EXPECT_LT(transition, login) << all;
  EXPECT_LT(login, state) << all;
  EXPECT_EQ(f.PrefsNotes(), 1u);
}

TEST(PrefsEdit, StoredPersistSurvivesAnEdit) {
  PrefsFixture f;
  const ipn::Prefs seeded = runningWithKey();
  f.Seed(seeded);
  // These prefs have no Persist at all, so the key checked below can come from nowhere but the
  // stored prefs that setPrefsLocked copies over.
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.Hostname = "x";
  PrefsAccess::setPrefs(*f.b, p);
  ASSERT_TRUE(f.Prefs()->Persist);
  EXPECT_EQ(f.Prefs()->Persist->PrivateNodeKey, seeded.Persist->PrivateNodeKey);
}

TEST(PrefsEdit, LockFreeCopiesFollowThePrefs) {
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.RunSSH = true;
  const netip::Prefix via = netip::MustParsePrefix("fd7a:115c:a1e0:b1a:0:7:a00:0/120");
  p.AdvertiseRoutes = std::vector<netip::Prefix>{via, netip::MustParsePrefix("10.1.0.0/16")};
  PrefsAccess::setPrefs(*f.b, p);
  EXPECT_TRUE(PrefsAccess::sshAtomic(*f.b));
  // A /120 leaves the last 8 bits free, so the address ending in a00:5 lies inside the route
  // ending in a00:0.
  EXPECT_TRUE(PrefsAccess::viaContains(*f.b, netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a00:5")));
  EXPECT_FALSE(PrefsAccess::viaContains(*f.b, netip::MustParseAddr("10.1.0.5")));
}

// WantRunning off with "ReconnectAfter": one reconnect on the backend
// clock; turning on first cancels it; a profile switch makes it a no-op.
TEST(PrefsEdit, ReconnectTimer) {
  const Duration after = 10 * kMinute;
  ipn::MaskedPrefs off;
  off.Prefs.WantRunning = false;
  off.WantRunningSet = true;
  ipn::MaskedPrefs on;
  on.Prefs.WantRunning = true;
  on.WantRunningSet = true;
  {
    PrefsFixture f;
    f.polc->Set(pkey::ReconnectAfter, after);
    f.Seed(runningWithKey());
    ASSERT_TRUE(f.b->EditPrefsAs(off, ipnauth::Self()).ok());
    EXPECT_TRUE(PrefsAccess::overrideAlwaysOn(*f.b));
    EXPECT_EQ(f.ts.log->Count("has been scheduled and will be performed in 10m0s"), 1) << f.Log();
    // At 9m59s the node must still be off, and one second later on, which pins the delay to
    // exactly ten minutes.
    f.ts.clock->Advance(after - kSecond);
    EXPECT_FALSE(f.Prefs()->WantRunning);
    f.ts.clock->Advance(kSecond);
    EXPECT_TRUE(f.Prefs()->WantRunning);
    EXPECT_FALSE(PrefsAccess::overrideAlwaysOn(*f.b));
    // Another thirty minutes bring no second reconnect: the timer was taken out of the record when
    // it fired, and nothing armed a new one.
    f.ts.clock->Advance(3 * after);
    EXPECT_EQ(f.ts.log->Count("automatically reconnected as"), 1) << f.Log();
  }
  {
    PrefsFixture f;
    f.polc->Set(pkey::ReconnectAfter, after);
    f.Seed(runningWithKey());
    ASSERT_TRUE(f.b->EditPrefsAs(off, ipnauth::Self()).ok());
    ASSERT_TRUE(f.b->EditPrefsAs(on, ipnauth::Self()).ok());
    // Turning on by hand stores WantRunning, and that clears the override and stops the timer.
    EXPECT_FALSE(PrefsAccess::reconnectArmed(*f.b));
    ASSERT_TRUE(f.b->EditPrefsAs(off, ipnauth::Self()).ok());
    f.ts.clock->Advance(2 * after);
    // Two timers were scheduled but one reconnect is logged. Had the first timer survived the edit
    // that turned the node on, it would have fired as well.
    EXPECT_EQ(f.ts.log->Count("automatically reconnected as"), 1) << f.Log();
    EXPECT_EQ(f.ts.log->Count("has been scheduled"), 2);
  }
  {
    PrefsFixture f;
    f.polc->Set(pkey::ReconnectAfter, after);
    f.Seed(runningWithKey());
    ASSERT_TRUE(f.b->EditPrefsAs(off, ipnauth::Self()).ok());
    const std::string before = PrefsAccess::profileID(*f.b);
    PrefsAccess::switchToNewProfile(*f.b);
    ASSERT_NE(PrefsAccess::profileID(*f.b), before);
    f.ts.clock->Advance(2 * after);
    // The delay runs out twice over, yet the new profile must stay off, since the wait belonged to
    // the profile that was left.
    EXPECT_EQ(f.ts.log->Count("automatically reconnected"), 0) << f.Log();
    EXPECT_FALSE(f.Prefs()->WantRunning);
  }
}

TEST(PrefsEdit, SSHWarningWhenNobodyMayReachTheServer) {
  const std::string noRules = "Corvane SSH enabled, but access controls don't allow anyone to access this device.";
  PrefsFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  f.Seed(p);
  EXPECT_EQ(PrefsAccess::sshWarning(*f.b), "");
  p.RunSSH = true;
  f.Seed(p);
  EXPECT_EQ(PrefsAccess::sshWarning(*f.b), "");  // no map
  // The map is copied before each change, because the backend was given the earlier one by shared
  // pointer and would otherwise see it change without setNetMap.
  auto nm = std::make_shared<netmap::NetworkMap>(*testing::TestNetMap());
  BackendAccess::setNetMap(*f.b, nm);
  EXPECT_EQ(PrefsAccess::sshWarning(*f.b),
            noRules + " Ask your admin to update your corvnet's ACLs to allow access.");
  nm = std::make_shared<netmap::NetworkMap>(*nm);
  nm->AllCaps.Add(corvcfg::nodecap::Cap(corvcfg::CapabilityName("admin")));
  BackendAccess::setNetMap(*f.b, nm);
  EXPECT_TRUE(PrefsAccess::sshWarning(*f.b).starts_with(noRules + " See ")) << PrefsAccess::sshWarning(*f.b);
  // With another control server the help link no longer applies, so the same admin gets the plain
  // advice.
  p.ControlURL = "https://control.other.test";
  f.Seed(p);
  EXPECT_EQ(PrefsAccess::sshWarning(*f.b), noRules + " Update your corvnet's ACLs to allow access.");
  nm = std::make_shared<netmap::NetworkMap>(*nm);
  corvcfg::SSHPolicy pol;
  // An empty rule is enough, as the warning tests whether there are rules and not what they allow.
  pol.Rules = std::vector<wire::Ref<corvcfg::SSHRule>>{corvcfg::SSHRule{}};
  nm->SSHPolicy = std::make_shared<const corvcfg::SSHPolicy>(pol);
  BackendAccess::setNetMap(*f.b, nm);
  EXPECT_EQ(PrefsAccess::sshWarning(*f.b), "");
}

// Reads the counter by name, as the code under test does. A lookup that fails gives -1.
int64_t editCount(std::string_view name) {
  auto m = clientmetric::Default().GetOrCreate(name, clientmetric::Type::kCounter);
  return m.ok() ? (*m)->Value() : -1;
}

TEST(PrefsEdit, EditMetrics) {
  PrefsFixture f;
  f.Seed(runningWithKey());
  corvcfg::Node wgOnly = testing::ExitPeer(3);
  wgOnly.IsWireGuardOnly = true;
  BackendAccess::setNetMap(*f.b, testing::ExitNetMap(false, {testing::ExitPeer(2), wgOnly}));
  PrefsAccess::setLastSuggested(*f.b, corvcfg::StableNodeID("stable-2"));
  // The counters belong to the process, and other tests here also stop nodes and choose exit
  // nodes, so the test compares differences and not totals.
  const int64_t disabled = editCount("prefs_want_running_disabled");
  const int64_t enabled = editCount("prefs_exit_node_enabled");
  const int64_t suggested = editCount("prefs_exit_node_enabled_suggested");
  const int64_t wgonly = editCount("prefs_exit_node_enabled_mullvad");
  ipn::MaskedPrefs mp;
  mp.Prefs.WantRunning = false;
  mp.WantRunningSet = true;
  ASSERT_TRUE(f.b->EditPrefsAs(mp, ipnauth::Self()).ok());
  EXPECT_EQ(editCount("prefs_want_running_disabled"), disabled + 1);
  // One suggested peer, one WireGuard-only peer and one id missing from the map. The third edit is
  // accepted but not counted, hence 2 for the general counter and 1 for each of the other two.
  for (const char* id : {"stable-2", "stable-3", "nobody"}) {
    ipn::MaskedPrefs e;
    e.Prefs.ExitNodeID = corvcfg::StableNodeID(id);
    e.ExitNodeIDSet = true;
    ASSERT_TRUE(f.b->EditPrefsAs(e, ipnauth::Self()).ok()) << id;
  }
  EXPECT_EQ(editCount("prefs_exit_node_enabled"), enabled + 2);
  EXPECT_EQ(editCount("prefs_exit_node_enabled_suggested"), suggested + 1);
  EXPECT_EQ(editCount("prefs_exit_node_enabled_mullvad"), wgonly + 1);
}

TEST(PrefsEdit, PolicyAtConstructionReconcilesTheStoredPrefs) {
  testing::TestSystem ts;
  auto polc = std::make_shared<policyclient::testing::MapClient>();
  // The policy must be in place before the backend is built, since this test covers the
  // reconciliation done during construction.
  polc->Set(pkey::AlwaysOn, true);
  ts.sys->Set(polc);
  auto b = *ts.NewBackend();
  EXPECT_TRUE(BackendAccess::prefs(*b)->WantRunning);
  EXPECT_EQ(ts.log->Count("syspolicy: changed initial profile prefs: "), 1);
  EXPECT_EQ(polc->Callbacks(), 1u);
  b->Shutdown();
  // Shutdown has to take back the callback registered with the policy client, which would
  // otherwise keep one for a stopped backend.
  EXPECT_EQ(polc->Callbacks(), 0u);
}

// Nothing the backend hands out carries a private key.
TEST(PrefsEdit, NoPrivateKeyLeavesTheBackend) {
  PrefsFixture f;
  std::vector<std::string> extPrefs;
  // The hook is added before seeding so that it also sees the prefs handed out for the seeded
  // profile.
  f.b->extHost()->Hooks().ProfileStateChange.Add(
      [&](const ipn::LoginProfileView&, const ipn::PrefsView& p, bool) { extPrefs.push_back(p.ToBytes()); });
  f.Seed(runningWithKey());
  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "h";
  mp.HostnameSet = true;
  auto r = f.b->EditPrefsAs(mp, ipnauth::Self());
  ASSERT_TRUE(r.ok());
  // The stored prefs do hold the keys: the check below would see them.
  ASSERT_NE(f.Prefs().ToBytes().find("privkey:"), std::string::npos);
  // Gathers what leaves by each route the test covers: the edit's result, the Prefs getter, the
  // notifications as JSON and the prefs given to extensions. Each is then searched for both
  // private key prefixes.
  std::vector<std::string> docs{r->ToBytes(), f.b->Prefs().ToBytes()};
  for (const auto& n : f.Notes()) {
    auto j = n.MarshalJSON();
    ASSERT_TRUE(j.ok());
    docs.push_back(*j);
  }
  // Without this check a hook that was not called would let the search below pass with nothing to
  // look at.
  ASSERT_FALSE(extPrefs.empty());
  for (const auto& e : extPrefs) docs.push_back(e);
  for (const auto& d : docs) {
    EXPECT_EQ(d.find("privkey:"), std::string::npos) << d;
    EXPECT_EQ(d.find("nlpriv:"), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace halvern::ipnlocal
