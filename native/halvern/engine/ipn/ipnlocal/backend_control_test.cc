/*
 * Drives a backend through start, control statuses, map installation, login URLs, logout and host
 * information, with a fake control client in place of a real one. The fixture plugs in a generator
 * that records each client and its options; tests push statuses through the latest client and then
 * check log counts, notifications and internal state. Time moves only when a test advances the
 * fake clock. Environment knobs and the network-lock hook are shared by the whole process, so
 * tests that change them set them back or remove them for the tests that follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "runtime/task.h"
#include "net/httpclient/url.h"
#include "net/netio/conn.h"
#include "util/vizerror/vizerror.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::FakeControlClient;
using testing::NotifyWatch;
using testing::TestSystem;
using testing::TestSystemOptions;

// A backend whose control clients are FakeControlClients; keeps the options
// of the last one made.
class CtlFixture {
 public:
  // The callback runs before the backend is made, for settings that have to be in the system by
  // then, such as an initial configuration or a policy client.
  explicit CtlFixture(TestSystemOptions o = {}, std::function<void(TestSystem&)> before = nullptr) : ts(o) {
    if (before) before(ts);
    auto r = ts.NewBackend();
    HV_CHECK(r.ok(), "CtlFixture: backend");
    b = *r;
    // Runs whenever the backend makes a control client. Each call hands out a new fake, so a test
    // can tell a replacement from the client before it, and a count of zero shows that a start
    // failed before reaching this point.
    BackendAccess::setCCGen(*b, [this](const controlclient::Options& o) {
      MutexLock l(mu_);
      gens++;
      last = o;
      cc = std::make_shared<FakeControlClient>(ts.log);
      return Result<std::shared_ptr<controlclient::Client>>(std::shared_ptr<controlclient::Client>(cc));
    });
  }
  // The generator uses mu_ and the fields it guards, which are destroyed before the backend
  // pointer because they are declared after it. Shutting down here stops the backend while they
  // still exist.
  ~CtlFixture() { b->Shutdown(); }

  // Passes the prefs along as an update. Tests that want the backend to start with the prefs it
  // already has call its Start directly with empty options.
  Error Start(ipn::Prefs p, std::string authKey = "") {
    ipn::Options o;
    o.UpdatePrefs = std::move(p);
    o.AuthKey = std::move(authKey);
    return b->Start(o);
  }
  // Null until a start has made a client. The returned reference keeps a client alive after the
  // backend has replaced it.
  std::shared_ptr<FakeControlClient> CC() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return cc;
  }
  controlclient::Options Last() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return last;
  }
  int Gens() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return gens;
  }
  // Needs an earlier Start, since the client is dereferenced. It uses the newest client, so the
  // backend does not take the status for one from an old client.
  void Status(const controlclient::Status& st) { b->SetControlClientStatus(*CC(), st); }

  TestSystem ts;
  std::shared_ptr<LocalBackend> b;

 private:
  Mutex mu_;
  int gens HV_GUARDED_BY(mu_) = 0;
  controlclient::Options last HV_GUARDED_BY(mu_);
  std::shared_ptr<FakeControlClient> cc HV_GUARDED_BY(mu_);
};

ipn::Prefs runningPrefs(const std::string& controlURL = "https://ctl.example.test") {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.ControlURL = controlURL;
  return p;
}

// Every call makes a new node key, so two peers built with the same ID differ in their keys.
corvcfg::Node peerNode(int id, Time keyExpiry = Time()) {
  corvcfg::Node n;
  n.ID = id;
  n.StableID = corvcfg::StableNodeID("peer" + std::to_string(id));
  n.Key = key::NewNode().Public();
  n.KeyExpiry = keyExpiry;
  return n;
}

std::shared_ptr<netmap::NetworkMap> mapWith(std::vector<corvcfg::Node> peers, corvcfg::Node self = {}) {
  // Copies the shared test map so that changes stay local. A self node with ID 0 means none was
  // given, and the one from the test map stays.
  auto nm = std::make_shared<netmap::NetworkMap>(*testing::TestNetMap());
  if (self.ID != 0) nm->SelfNode = corvcfg::NodeView(std::move(self));
  std::vector<corvcfg::NodeView> pv;
  for (auto& p : peers) pv.emplace_back(std::move(p));
  nm->Peers = std::move(pv);
  return nm;
}

// A node identity the profile manager saves the profile for.
persist::PersistView savedIdentity() {
  // Has both a node ID and a login name, so a status that carries it makes the backend save a
  // profile.
  auto p = std::make_shared<persist::Persist>();
  p->PrivateNodeKey = key::NewNode();
  p->NodeID = corvcfg::StableNodeID("self");
  p->UserProfile.ID = corvcfg::UserID(1);
  p->UserProfile.LoginName = "user@example.test";
  return persist::PersistView(std::shared_ptr<const persist::Persist>(p));
}

// ---- start

TEST(BackendStart, MachineKeyIsWrittenOnceAndAZeroKeyIsRefused) {
  {
    CtlFixture f;
    ASSERT_FALSE(f.Start(runningPrefs()));
    auto v1 = f.ts.store->ReadState("_machinekey");
    ASSERT_TRUE(v1.ok());
    EXPECT_TRUE(v1->starts_with("privkey:")) << *v1;
    // The prefix "privkey:" has 8 characters and the key text 64, so 72 in all. The second start
    // below must find this key and leave it as it is.
    EXPECT_EQ(v1->size(), 8u + 64u);
    ASSERT_FALSE(f.Start(runningPrefs()));
    EXPECT_EQ(*f.ts.store->ReadState("_machinekey"), *v1);
    // The client's key function answers the stored key.
    auto k = f.Last().GetMachinePrivateKey();
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->MarshalText(), *v1);
  }
  {
    CtlFixture f;
    ASSERT_FALSE(f.ts.store->WriteState("_machinekey", "privkey:" + std::string(64, '0')));
    Error err = f.Start(runningPrefs());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("invalid zero key stored in _machinekey key of"), std::string::npos)
        << err.Message();
    // The start failed before any control client was made.
    EXPECT_EQ(f.Gens(), 0);
  }
}

TEST(BackendStart, LoginOnlyWithKeyAuthKeyOrConfig) {
  {
    CtlFixture f;
    ipn::Prefs p = runningPrefs();
    // A logged-out profile stays logged out even when an auth key comes with the start.
    p.LoggedOut = true;
    ASSERT_FALSE(f.Start(p, "authkey-1"));
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 0);
  }
  {
    CtlFixture f;
    ASSERT_FALSE(f.Start(runningPrefs()));
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 0);
    EXPECT_EQ(f.b->State(), ipn::State::NoState);
    // The engine report makes the backend work out its state again. Without a network map the
    // state stays NoState, until the client says that authentication can't continue and the same
    // report leads to NeedsLogin.
    f.ts.engine->ReportStatus(0, 0, f.ts.clock->Now());
    EXPECT_EQ(f.b->State(), ipn::State::NoState);
    f.CC()->authCantContinue = true;
    f.ts.engine->ReportStatus(0, 0, f.ts.clock->Now());
    EXPECT_EQ(f.b->State(), ipn::State::NeedsLogin);
  }
  {
    CtlFixture f;
    ASSERT_FALSE(f.Start(runningPrefs(), "authkey-2"));
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 1);
    EXPECT_EQ(f.Last().AuthKey, "authkey-2");
  }
}

TEST(BackendStart, AuthKeyFromConfigFile) {
  const basetest::TempDir tmp("ipnlocal-ctl");
  const std::string keyFile = (tmp / "authkey").string();
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // start reads it. The spaces and the newline around the key must be gone from what the client
    // gets.
    std::ofstream(keyFile) << "  tskey-from-file \n";
  }
  auto withConf = [](std::string authKey) {
    // The inner function runs later, from the fixture's constructor, so it keeps its own copy of
    // the key.
    return [authKey](TestSystem& ts) {
      auto c = std::make_shared<conffile::Config>();
      c->Path = "/nonexistent/conf.json";
      c->Parsed.Version = "alpha0";
      c->Parsed.AuthKey = authKey;
      // An unlocked file: start may still be handed preferences.
      c->Parsed.Locked.Set(false);
      ts.sys->InitialConfig = c;
    };
  };
  {
    CtlFixture f({}, withConf("file:" + keyFile));
    ASSERT_FALSE(f.Start(runningPrefs()));
    EXPECT_EQ(f.Last().AuthKey, "tskey-from-file");
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 1);
  }
  {
    CtlFixture f({}, withConf("file:" + keyFile + ".missing"));
    // A key file that can't be read fails the whole start, before a client is made, instead of
    // going on without a key.
    Error err = f.Start(runningPrefs());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("error reading config file authKey: ")) << err.Message();
    EXPECT_EQ(f.Gens(), 0);
  }
}

// A policy that sets only the auth key.
class AuthKeyPolicy final : public policyclient::NoPolicyClient {
 public:
  // Answers only for the auth key and leaves other settings at their defaults. The padding around
  // the value must be trimmed before use.
  Result<std::string> GetString(const pkey::Key& key, std::string def) override {
    return key.String() == "AuthKey" ? std::string(" policy-key \n") : def;
  }
};

TEST(BackendStart, PolicyAuthKeyYieldsToExistingProfiles) {
  CtlFixture f({}, [](TestSystem& ts) { ts.sys->Set(std::shared_ptr<policyclient::Client>(new AuthKeyPolicy())); });
  ASSERT_FALSE(f.Start(runningPrefs()));
  EXPECT_EQ(f.Last().AuthKey, "policy-key");
  // The logged length is that of the raw value, 10 characters of key plus two spaces and a
  // newline, while the client received the trimmed 10.
  EXPECT_EQ(f.ts.log->Count("setting opts.AuthKey by syspolicy, len=13"), 1);

  // Once a login saved a profile, the policy key is left out...
  controlclient::Status st;
  st.Persist = savedIdentity();
  // The identity in this status saves the profile, and from then on login profiles exist. The
  // starts below pass empty options, so an auth key in the client's options can only come from the
  // policy.
  f.Status(st);
  ASSERT_FALSE(f.b->Start(ipn::Options{}));
  EXPECT_EQ(f.Last().AuthKey, "");
  EXPECT_EQ(f.ts.log->Count("not setting opts.AuthKey from syspolicy; login profiles exist, state="), 1);
  // ...unless the node needs a login.
  BackendAccess::setState(*f.b, ipn::State::NeedsLogin);
  ASSERT_FALSE(f.b->Start(ipn::Options{}));
  EXPECT_EQ(f.Last().AuthKey, "policy-key");
}

// A hardware key that is present.
class PresentAttestationKey final : public key::HardwareAttestationKey {
 public:
  // Needed because copying prefs or options copies the key they own.
  std::unique_ptr<key::HardwareAttestationKey> Clone() const override {
    return std::make_unique<PresentAttestationKey>();
  }
  Error Close() override { return Error(); }
  // Reports a present key; a zero one would leave nothing for the start to remove.
  bool IsZero() const override { return false; }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  key::PlatformPublicKey Public() const override {
    key::PlatformPublicKey k;
    k.is_ecdsa = true;
    k.uncompressed.assign(65, 1);
    k.uncompressed[0] = 4;
    return k;
  }
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>) override { return Errorf("no"); }
  Error UnmarshalJSON(std::string_view) override { return Error(); }
};

TEST(BackendStart, StoredAttestationKeyIsRemoved) {
  CtlFixture f;
  ipn::Prefs p = runningPrefs();
  p.Persist.emplace();
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->AttestationKey = persist::OwnedAttestationKey(std::make_unique<PresentAttestationKey>());
  // Puts the key into the current prefs, and the start passes no prefs of its own, so it works on
  // this record. The key must be gone both from the prefs and from the identity handed to the
  // client.
  BackendAccess::setPrefsRecord(*f.b, p);
  ASSERT_FALSE(f.b->Start(ipn::Options{}));
  EXPECT_EQ(f.ts.log->Count("reason: [removeAttestationKey]"), 1);
  auto now = BackendAccess::prefs(*f.b);
  ASSERT_TRUE(now->Persist.has_value());
  EXPECT_TRUE(now->Persist->AttestationKey.IsZero());
  EXPECT_TRUE(f.Last().Persist.AttestationKey.IsZero());
}

TEST(BackendStart, NetstackDebugFlagComesFirst) {
  // Set before the backend exists. The flag is checked at the front of the list, not merely
  // somewhere in it.
  CtlFixture f({}, [](TestSystem& ts) { ts.sys->NetstackRouter.Set(true); });
  ASSERT_FALSE(f.Start(runningPrefs()));
  const auto flags = f.Last().DebugFlags;
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags.front(), "netstack");
}

TEST(BackendStart, ReplacedClientIsShutDownAndPrefsAreSent) {
  CtlFixture f;
  NotifyWatch w(*f.b, ipn::NotifyWatchOpt{});
  ASSERT_FALSE(f.Start(runningPrefs()));
  // Holding the first client keeps its address from being reused, so the comparison below really
  // tells two clients apart.
  auto first = f.CC();
  ASSERT_FALSE(f.Start(runningPrefs()));
  EXPECT_NE(first, f.CC());
  // Waits instead of counting at once, because the old client may be shut down after Start has
  // returned.
  EXPECT_TRUE(f.ts.log->WaitFor("cc: Shutdown"));
  EXPECT_NE(w.WaitFor([](const ipn::Notify& n) { return n.Prefs.Valid() && n.Prefs->WantRunning; }), nullptr);
}

// The map is written to the disk cache only with the capability, and read
// back at start unless the knob turns that off.
TEST(BackendStart, CachedNetmapFollowsCapabilityAndKnob) {
  // Follows one log line through three restarts. The first loads the stored map with its one peer
  // and brings the count to 1. The second has the knob off and leaves it at 1. Before the third,
  // the knob is set back and a map without the capability arrives, so a count still at 1 means
  // that the cache itself is gone, not just passed over.
  const basetest::TempDir tmp("ipnlocal-ctl");
  const std::string root = tmp.str();
  auto selfWithCache = [] {
    corvcfg::Node self;
    self.ID = 1;
    self.StableID = corvcfg::StableNodeID("self");
    self.MachineAuthorized = true;
    self.Key = key::NewNode().Public();
    self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("cache-network-maps"), {}}};
    self.User = corvcfg::UserID(1);
    return self;
  };
  CtlFixture f;
  // Gives the backend a directory to keep the cache in; it has to be set before the map arrives.
  f.b->SetVarRoot(root);
  ASSERT_FALSE(f.Start(runningPrefs()));
  controlclient::Status st;
  auto cachedMap = mapWith({peerNode(5)}, selfWithCache());
  // The capability is put into the self node's map as well as the network map's combined set,
  // since the test map is built by hand and nothing derives one from the other.
  cachedMap->AllCaps.Add(corvcfg::nodecap::Cap("cache-network-maps"));
  corvcfg::UserProfile up;
  up.ID = corvcfg::UserID(1);
  up.LoginName = "user@example.test";
  cachedMap->UserProfiles.emplace()[up.ID] = corvcfg::UserProfileView(up);
  st.NetMap = cachedMap;
  st.Persist = savedIdentity();
  f.Status(st);
  ASSERT_FALSE(f.Start(runningPrefs()));
  EXPECT_EQ(f.ts.log->Count("loaded netmap from disk cache; 1 peers"), 1);

  envknob::Setenv("QV_USE_CACHED_NETMAP", "false");
  ASSERT_FALSE(f.Start(runningPrefs()));
  envknob::Setenv("QV_USE_CACHED_NETMAP", "");
  EXPECT_EQ(f.ts.log->Count("loaded netmap from disk cache"), 1);

  // Without the capability the cache goes.
  st.NetMap = mapWith({peerNode(5)});
  f.Status(st);
  ASSERT_FALSE(f.Start(runningPrefs()));
  EXPECT_EQ(f.ts.log->Count("loaded netmap from disk cache"), 1);
}

// ---- control status

TEST(ControlStatus, StaleClientAndErrorsChangeNothing) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  const uint32_t e0 = BackendAccess::epoch(*f.b);
  // A client the generator did not hand out, so the backend must take its status for one from an
  // old client. The unchanged epoch shows that the status was dropped before it had any effect.
  FakeControlClient other(f.ts.log);
  controlclient::Status st;
  st.NetMap = mapWith({});
  f.b->SetControlClientStatus(other, st);
  EXPECT_EQ(f.ts.log->Count("Ignoring SetControlClientStatus from old client"), 1);
  EXPECT_EQ(BackendAccess::epoch(*f.b), e0);

  NotifyWatch w(*f.b, ipn::NotifyWatchOpt{});
  // The status still carries a map from above. An error makes the backend ignore it, so there is
  // still no current map afterwards.
  st.Err = Errorf("boom");
  f.Status(st);
  EXPECT_EQ(f.ts.log->Count("Received error: boom"), 1);
  EXPECT_EQ(f.b->currentNode()->NetMap(), nullptr);
  EXPECT_EQ(BackendAccess::epoch(*f.b), e0);

  st.NetMap = nullptr;
  // An end of stream is expected when a connection closes, so it is logged only at the verbose
  // level.
  st.Err = netio::ErrEOF();
  f.Status(st);
  EXPECT_EQ(f.ts.log->Count("[v1] Received error: EOF"), 1);
  st.Err = vizerror::New("visible trouble");
  f.Status(st);
  EXPECT_NE(w.WaitFor([](const ipn::Notify& n) { return n.ErrMessage == std::optional<std::string>("visible trouble"); }),
            nullptr);
  // Notifications come in order, so once the visible error has arrived, the earlier ones would
  // have too. Their absence shows that ordinary errors stay in the log.
  EXPECT_EQ(w.Count([](const ipn::Notify& n) { return n.ErrMessage.has_value() && *n.ErrMessage != "visible trouble"; }),
            0);
}

TEST(ControlStatus, LoginFinishedOnlyAfterBlockOrPendingURL) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  NotifyWatch w(*f.b, ipn::NotifyWatchOpt{});
  controlclient::Status st;
  st.LoggedIn = true;
  // Logged in, but the engine is not blocked and no URL is pending, so this status must not
  // announce a finished login. The count of exactly 1 further down proves that it did not.
  f.Status(st);
  BackendAccess::setBlocked(*f.b, true);
  f.Status(st);
  EXPECT_FALSE(BackendAccess::blocked(*f.b));
  EXPECT_EQ(f.ts.log->Count("blockEngineUpdates(false)"), 1);
  ASSERT_NE(w.WaitFor([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }), nullptr);
  EXPECT_EQ(w.Count([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }), 1);

  // A pending URL: login turns WantRunning on and clears the URL.
  ipn::Prefs p = runningPrefs();
  // The engine is no longer blocked at this point, so only the pending URL can make the next
  // status finish a login. It also has to turn WantRunning back on.
  p.WantRunning = false;
  BackendAccess::setPrefsRecord(*f.b, p);
  BackendAccess::setAuthURL(*f.b, "https://ctl.example.test/a/1");
  f.Status(st);
  EXPECT_TRUE(BackendAccess::authURL(*f.b).empty());
  EXPECT_TRUE(BackendAccess::prefs(*f.b)->WantRunning);
  EXPECT_TRUE(w.WaitCount([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }, 2));
}

TEST(ControlStatus, PeerListsOnlyForWatchersThatAskForThem) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  NotifyWatch plain(*f.b, ipn::NotifyWatchOpt{});
  NotifyWatch peers(*f.b, ipn::NotifyPeerChanges);
  controlclient::Status st;
  st.NetMap = mapWith({peerNode(7), peerNode(8)});
  f.Status(st);
  // Peer 7 is gone and peer 8 returns under a new key, so one notification carries one removal and
  // one change.
  st.NetMap = mapWith({peerNode(8)});
  f.Status(st);
  auto removal = peers.WaitFor([](const ipn::Notify& n) { return n.PeersRemoved.has_value(); });
  ASSERT_NE(removal, nullptr);
  ASSERT_EQ(removal->PeersRemoved->size(), 1u);
  EXPECT_EQ((*removal->PeersRemoved)[0], corvcfg::NodeID(7));
  ASSERT_TRUE(removal->PeersChanged.has_value());
  EXPECT_EQ(removal->PeersChanged->size(), 1u);
  // Waiting for the self change proves that the plain watcher did hear of the maps, so the zero
  // count of peer lists below means something.
  ASSERT_NE(plain.WaitFor([](const ipn::Notify& n) { return n.SelfChange.Valid(); }), nullptr);
  EXPECT_EQ(plain.Count([](const ipn::Notify& n) {
              return n.PeersChanged.has_value() || n.PeersRemoved.has_value() || n.UserProfiles.has_value();
            }),
            0);
}

TEST(ControlStatus, ExpiryTimerArmsTenSecondsLateAndIgnoresStaleEpochs) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  controlclient::Status st;
  // The peer's key expires after 90 seconds and the timer adds 10, so it fires at 100 seconds,
  // logged as 1m40s. At 99 seconds nothing may have happened yet.
  st.NetMap = mapWith({peerNode(3, f.ts.clock->Now().Add(90 * kSecond))});
  f.Status(st);
  f.ts.clock->Advance(99 * kSecond);
  EXPECT_EQ(f.ts.log->Count("netmap expiry timer triggered"), 0);
  f.ts.clock->Advance(1 * kSecond);
  EXPECT_EQ(f.ts.log->Count("setClientStatus: netmap expiry timer triggered after 1m40s"), 1);

  // Armed again by a new map, then a later status moves the epoch on.
  st.NetMap = mapWith({peerNode(4, f.ts.clock->Now().Add(90 * kSecond))});
  f.Status(st);
  // This status carries no map, so it sets no new timer but still moves the epoch on. The timer
  // from the map before then finds another epoch when it fires and does nothing, and the count
  // stays at 1.
  controlclient::Status later;
  f.Status(later);
  f.ts.clock->Advance(100 * kSecond);
  EXPECT_EQ(f.ts.log->Count("netmap expiry timer triggered"), 1);
}

TEST(ControlStatus, CachedMapWithHomeRegionSkipsConnectivityCheck) {
  TestSystemOptions o;
  o.magicSock = true;
  CtlFixture f(o);
  auto nm = mapWith({});
  // A node view is read-only, so the node is copied, changed and wrapped in a new view.
  corvcfg::Node self = *nm->SelfNode;
  self.HomeZUZU = corvcfg::ZUZURegionID(1);
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  nm->Cached = true;
  auto dm = std::make_shared<corvcfg::ZUZUMap>();
  corvcfg::ZUZURegion r;
  r.RegionID = corvcfg::ZUZURegionID(1);
  r.RegionCode = "r1";
  r.RegionName = "Region One";
  dm->Regions.emplace()[corvcfg::ZUZURegionID(1)] = r;
  nm->ZUZUMap = dm;
  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = nm;
  // Applied directly, without a control client, as a map from the cache would be. The home region
  // must come from the self node, and the magic socket then reports region 1.
  BackendAccess::applyStatus(*f.b, nullptr, st);
  EXPECT_NE(f.b->currentNode()->NetMap(), nullptr);
  EXPECT_EQ(f.ts.magicConn->HomeZUZU(), 1);
}

// A network lock that counts the maps it was asked to filter.
class CountingNetworkLock final : public NetworkLock {
 public:
  // The backend owns the lock object, so the counter is shared with the test, which can read it
  // without reaching into the backend.
  explicit CountingNetworkLock(std::shared_ptr<std::atomic<int>> filtered) : filtered_(std::move(filtered)) {}
  Error InitLocked() override { return Error(); }
  std::string HeadLocked() override { return "HEAD"; }
  Error SyncIfNeeded(const netmap::NetworkMap&, const ipn::PrefsView&) override { return Error(); }
  void FilterNetmapLocked(netmap::NetworkMap&) override { (*filtered_)++; }
  std::vector<netmap::NodeMutation> FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> m) override { return m; }

 private:
  std::shared_ptr<std::atomic<int>> filtered_;
};

TEST(ControlStatus, SignatureChecksAreSkippedOnlyInDevelopmentBuilds) {
  auto filtered = std::make_shared<std::atomic<int>>(0);
  // The hook is in place before the backend exists and is removed only after the inner block has
  // shut that backend down.
  HookNewNetworkLock().Set([filtered](LocalBackend&) { return std::make_unique<CountingNetworkLock>(filtered); },
                           "test-network-lock");
  {
    CtlFixture f;
    ASSERT_FALSE(f.Start(runningPrefs()));
    envknob::Setenv("QV_UNSAFE_SKIP_NKS_VERIFICATION", "true");
    controlclient::Status st;
    st.NetMap = mapWith({});
    // Two statuses with the knob on: a development build filters neither map and logs the skip
    // twice, while other builds ignore the knob and filter both. With the knob set back, one more
    // status adds one filtering, for totals of 1 and 3.
    f.Status(st);
    f.Status(st);
    envknob::Setenv("QV_UNSAFE_SKIP_NKS_VERIFICATION", "");
#ifdef HALVERN_DEVELOPMENT
    EXPECT_EQ(filtered->load(), 0);
    EXPECT_EQ(f.ts.log->Count("skipping node-key signature checks (QV_UNSAFE_SKIP_NKS_VERIFICATION)"), 2);
#else
    EXPECT_EQ(filtered->load(), 2);
    EXPECT_EQ(f.ts.log->Count("skipping node-key signature checks"), 0);
#endif
    f.Status(st);
#ifndef HALVERN_DEVELOPMENT
    EXPECT_EQ(filtered->load(), 3);
#else
    EXPECT_EQ(filtered->load(), 1);
#endif
  }
  HookNewNetworkLock().RemoveSetBy("test-network-lock");
}

// A network lock whose syncs pass a gate.
class GatedNetworkLock final : public NetworkLock {
 public:
  explicit GatedNetworkLock(std::shared_ptr<testing::TestGate> gate) : gate_(std::move(gate)) {}
  Error InitLocked() override { return Error(); }
  std::string HeadLocked() override { return {}; }
  // Holds the status at the point where it waits for the network lock, so a test can change the
  // backend in the meantime.
  Error SyncIfNeeded(const netmap::NetworkMap&, const ipn::PrefsView&) override {
    gate_->Pass();
    return Error();
  }
  void FilterNetmapLocked(netmap::NetworkMap&) override {}
  std::vector<netmap::NodeMutation> FilterDeltaMutsLocked(std::vector<netmap::NodeMutation> m) override { return m; }

 private:
  std::shared_ptr<testing::TestGate> gate_;
};

// Takes the user and the login as arguments, so that one backend can hold two separate profiles.
persist::PersistView identity(int user, const std::string& login) {
  auto p = std::make_shared<persist::Persist>();
  p->PrivateNodeKey = key::NewNode();
  p->NodeID = corvcfg::StableNodeID("node-" + login);
  p->UserProfile.ID = corvcfg::UserID(user);
  p->UserProfile.LoginName = login;
  return persist::PersistView(std::shared_ptr<const persist::Persist>(p));
}

TEST(ControlStatus, ReplacedWhileTheNetworkLockSyncsIsNotApplied) {
  struct Case {
    const char* name;
    std::function<Error(CtlFixture&, const ipn::ProfileID& other)> meanwhile;
  };
  const Case cases[] = {
      {"logout", [](CtlFixture& f, const ipn::ProfileID&) { return f.b->Logout(Background(), nullptr); }},
      {"profile switch", [](CtlFixture& f, const ipn::ProfileID& other) { return f.b->SwitchProfile(other); }},
  };
  auto gate = std::make_shared<testing::TestGate>();
  HookNewNetworkLock().Set([gate](LocalBackend&) { return std::make_unique<GatedNetworkLock>(gate); },
                           "test-gated-network-lock");
  // Removes the hook even when an ASSERT leaves the test early. The fixtures live inside the loop,
  // so they are gone by then.
  struct Unhook {
    ~Unhook() { HookNewNetworkLock().RemoveSetBy("test-gated-network-lock"); }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSystemOptions o;
    o.magicSock = true;
    CtlFixture f(o);
    ASSERT_FALSE(f.Start(runningPrefs()));
    controlclient::Status login;
    login.LoggedIn = true;
    login.Persist = identity(2, "bob@example.test");
    f.Status(login);
    // Remembers the first user's profile as the target of the switch. The new profile and the
    // second login then make another one current, so switching back is a real change.
    const ipn::ProfileID other = f.b->CurrentProfile().ID;
    ASSERT_FALSE(f.b->NewProfile());
    login.Persist = identity(1, "alice@example.test");
    f.Status(login);
    ASSERT_NE(f.b->CurrentProfile().ID, other);

    corvcfg::Node peer = peerNode(42);
    peer.DiscoKey = key::NewDisco().Public();
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = mapWith({peer});
    // Shut only after both logins, so their own statuses are not held up.
    gate->Shut();
    // Taken before the interruption, which may make the backend use another client; the status
    // must come from the one that was current when it began.
    const std::shared_ptr<FakeControlClient> old = f.CC();
    // Runs on its own thread because the call blocks at the gate, while this one logs out or
    // switches the profile.
    std::thread status([&] { f.b->SetControlClientStatus(*old, st); });
    // An EXPECT, not an ASSERT: returning here would destroy a thread that was not joined and end
    // the process. The gate is opened and the thread joined whatever the outcome.
    EXPECT_TRUE(gate->WaitHeld());
    EXPECT_FALSE(c.meanwhile(f, other));
    gate->Open();
    status.join();

    EXPECT_EQ(f.ts.log->Count("control status superseded during the network-lock sync"), 1);
    // The late status must leave no trace, neither a current map nor an endpoint for its peer in
    // the magic socket.
    EXPECT_EQ(f.b->currentNode()->NetMap(), nullptr);
    EXPECT_EQ(f.ts.magicConn->EndpointForNodeKey(peer.Key), nullptr);
  }
}

// ---- network map installation

TEST(NetmapInstall, LoginNameHooksAndApprovedRoutes) {
  CtlFixture f;
  int toggles = 0, selfChanges = 0;
  auto& hooks = ExtensionHost::HooksOf(f.b->extHost());
  hooks.OnNetMapToggle.Add([&](std::shared_ptr<const netmap::NetworkMap>) { toggles++; });
  hooks.OnSelfChange.Add([&](const corvcfg::NodeView&) { selfChanges++; });

  corvcfg::Node self;
  self.ID = 1;
  self.StableID = corvcfg::StableNodeID("self");
  self.Key = key::NewNode().Public();
  self.Addresses = std::vector<netip::Prefix>{*netip::ParsePrefix("100.64.0.1/32"), *netip::ParsePrefix("fd7a::1/128")};
  self.AllowedIPs = std::vector<netip::Prefix>{*netip::ParsePrefix("100.64.0.1/32"), *netip::ParsePrefix("fd7a::1/128"),
                                               *netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0"),
                                               *netip::ParsePrefix("10.1.0.0/16")};
  auto nm = mapWith({}, self);
  BackendAccess::setNetMap(*f.b, nm);
  // The same self node again, so neither hook runs a second time and the login is not logged
  // again. Removing the map then triggers both hooks once more and brings the approved routes to
  // 0.
  BackendAccess::setNetMap(*f.b, mapWith({}, self));
  EXPECT_EQ(f.ts.log->Count("active login: <missing-profile>"), 1);
  EXPECT_EQ(BackendAccess::approvedRoutes(*f.b), 1);
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(selfChanges, 1);
  BackendAccess::setNetMap(*f.b, nullptr);
  EXPECT_EQ(toggles, 2);
  EXPECT_EQ(selfChanges, 2);
  EXPECT_EQ(BackendAccess::approvedRoutes(*f.b), 0);
}

TEST(NetmapInstall, DisplayMessageLosesAnUnsafeAction) {
  CtlFixture f;
  BackendAccess::setPrefsRecord(*f.b, runningPrefs());
  auto nm = mapWith({});
  corvcfg::DisplayMessage bad;
  bad.Title = "bad action";
  bad.Severity = corvcfg::DisplayMessageSeverity("high");
  // The action's URL must not reach the user, but the message itself must. Both titles are
  // therefore expected once, and only the https action next to its message.
  bad.PrimaryAction = corvcfg::DisplayMessageAction{"javascript:alert(1)", "Fix"};
  corvcfg::DisplayMessage good = bad;
  good.Title = "good action";
  good.PrimaryAction = corvcfg::DisplayMessageAction{"https://ctl.example.test/fix", "Fix"};
  auto& msgs = nm->DisplayMessages.emplace();
  msgs[corvcfg::DisplayMessageID("bad")] = bad;
  msgs[corvcfg::DisplayMessageID("good")] = good;
  BackendAccess::setNetMap(*f.b, nm);
  int bad_seen = 0, good_seen = 0;
  for (const auto& line : f.ts.sys->HealthTracker.Get().Strings()) {
    EXPECT_EQ(line.find("javascript"), std::string::npos) << line;
    bad_seen += line.find("bad action") != std::string::npos;
    good_seen += line.find("good action") != std::string::npos &&
                 line.find("Fix: https://ctl.example.test/fix") != std::string::npos;
  }
  EXPECT_EQ(bad_seen, 1);
  EXPECT_EQ(good_seen, 1);
}

// ---- login URLs and logout

TEST(LoginURL, ReusedUntil167Hours) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  NotifyWatch w(*f.b, ipn::NotifyWatchOpt{});
  const std::string url = "https://ctl.example.test/a/xyz";
  controlclient::Status st;
  st.URL = url;
  f.Status(st);
  f.Status(st);  // the same URL again is not shown again
  auto browse = [&](const ipn::Notify& n) { return n.BrowseToURL == std::optional<std::string>(url); };
  ASSERT_NE(w.WaitFor(browse), nullptr);
  EXPECT_EQ(w.Count(browse), 1);

  // The URL was received at hour 0. At 166 hours it is still handed out again, with a second
  // notification and no call to the client. One hour later it has reached the limit, and the
  // client is asked for a new login.
  f.ts.clock->Advance(166 * kHour);
  ASSERT_FALSE(f.b->StartLoginInteractiveAs(Background(), nullptr));
  EXPECT_EQ(f.ts.log->Count("cc: Login"), 0);
  EXPECT_TRUE(w.WaitCount(browse, 2));

  f.ts.clock->Advance(1 * kHour);
  ASSERT_FALSE(f.b->StartLoginInteractiveAs(Background(), nullptr));
  EXPECT_EQ(f.ts.log->Count("cc: Login"), 1);
  EXPECT_NE(f.CC()->lastLoginFlags.load() & controlclient::LoginInteractive, 0u);
}

TEST(LoginURL, WithoutClientItFailsCleanly) {
  CtlFixture f;
  // No start has run, so there is no client, and the call must return an error instead of waiting
  // for one.
  Error err = f.b->StartLoginInteractiveAs(Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no control client");
}

TEST(LoginURL, Validity) {
  auto u = httpclient::ParseURL(ipn::DefaultControlURL());
  ASSERT_TRUE(u.ok());
  const std::string host = u->Hostname();
  // Drops the first label of the host, so "a.b.c" gives "b.c". The cases then put either a dot or
  // bare letters in front of it, to tell a real subdomain from a name that merely ends the same
  // way.
  const std::string domain = host.substr(host.find('.') + 1);
  struct Case {
    std::string control, url;
    bool want;
  } cases[] = {
      {"https://ctl.example.test", "https://ctl.example.test/a/1", true},
      {"https://ctl.example.test", "https://elsewhere.test/a", true},
      {"https://ctl.example.test", "javascript:alert(1)", false},
      {"https://ctl.example.test", "file:///etc/passwd", false},
      {"https://ctl.example.test", "http://ctl.example.test/a", false},
      {"http://ctl.example.test", "http://ctl.example.test/a", true},
      {"http://ctl.example.test", "ftp://ctl.example.test/a", false},
      {"https://ctl.example.test", "", false},
      {"", "https://login." + domain + "/a/1", true},
      {"", "https://" + domain + "/a/1", true},
      {"", "https://evil.test/a/1", false},
      {"", "https://evil" + domain + "/a/1", false},
  };
  CtlFixture f;
  for (const auto& c : cases) {
    BackendAccess::setPrefsRecord(*f.b, runningPrefs(c.control));
    EXPECT_EQ(BackendAccess::validURL(*f.b, c.url), c.want) << c.control << " " << c.url;
  }
}

TEST(LoginURL, KeyExpiredURLMovesRunningToStarting) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  BackendAccess::setState(*f.b, ipn::State::Running);
  // A running node with an expired key can't go on until someone logs in. The URL therefore blocks
  // the engine, stops it and takes the state back to Starting.
  BackendAccess::setKeyExpired(*f.b, true);
  BackendAccess::setAuthURLFromControl(*f.b, "https://ctl.example.test/a/2");
  EXPECT_TRUE(BackendAccess::blocked(*f.b));
  EXPECT_EQ(f.b->State(), ipn::State::Starting);
  EXPECT_GE(f.ts.log->Count("engine: ResetAndStop"), 1);
}

TEST(Logout, Cases) {
  {
    CtlFixture f;
    ASSERT_FALSE(f.Start(runningPrefs()));
    // These prefs hold no identity, so there is nobody to log out. The call succeeds without
    // asking the client and leaves LoggedOut unset.
    ASSERT_FALSE(f.b->Logout(Background(), nullptr));
    EXPECT_EQ(f.ts.log->Count("cc: Logout"), 0);
    EXPECT_FALSE(BackendAccess::prefs(*f.b)->LoggedOut);
  }
  {
    CtlFixture f;
    BackendAccess::setPrefs(*f.b, true, false, true);
    // No start has run, so the server can't be told and the call fails. The prefs are changed
    // before that, so the node is logged out locally all the same.
    Error err = f.b->Logout(Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no controlclient");
    EXPECT_TRUE(BackendAccess::prefs(*f.b)->LoggedOut);
    EXPECT_FALSE(BackendAccess::prefs(*f.b)->WantRunning);
  }
  {
    CtlFixture f;
    BackendAccess::setPrefs(*f.b, true, false, true);
    ASSERT_FALSE(f.b->Start(ipn::Options{}));
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 1);
    ASSERT_FALSE(f.b->Logout(Background(), nullptr));
    EXPECT_EQ(f.ts.log->Count("cc: Logout"), 1);
    // A fresh empty profile, started again without logging in.
    EXPECT_FALSE(BackendAccess::prefs(*f.b)->Persist);
    // One client from the start and one from the restart after the logout. The login count stays
    // at 1 because the restart has no identity to log in with.
    EXPECT_EQ(f.Gens(), 2);
    EXPECT_EQ(f.ts.log->Count("cc: Login"), 1);
    EXPECT_EQ(f.b->State(), ipn::State::NeedsLogin);
  }
}

// ---- host information

TEST(Hostinfo, PrefsFields) {
  CtlFixture f;
  corvcfg::Hostinfo base;
  base.Hostname = "from-builder";
  base.ExitNodeID = corvcfg::StableNodeID("prev");
  ipn::Prefs p = ipn::NewPrefs();
  p.AdvertiseRoutes = std::vector<netip::Prefix>{
      *netip::ParsePrefix("fd00::/64"), *netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("1.2.3.0/24"),
      *netip::ParsePrefix("10.0.0.0/8"), *netip::ParsePrefix("0.0.0.0/0")};
  p.AdvertiseTags = std::vector<std::string>{"tag:b", "tag:a", "tag:b"};
  // An automatic choice names no particular node, so the exit node already in the host information
  // stays. The concrete ID set further down replaces it, just as a chosen host name replaces the
  // one from the builder.
  p.ExitNodeID = corvcfg::StableNodeID("auto:any");
  auto hi = BackendAccess::applyPrefsToHostinfo(*f.b, base, p);
  EXPECT_EQ(hi.Hostname, "from-builder");
  EXPECT_EQ(hi.ExitNodeID, corvcfg::StableNodeID("prev"));
  ASSERT_TRUE(hi.RoutableIPs.has_value());
  std::vector<std::string> got;
  for (const auto& r : *hi.RoutableIPs) got.push_back(r.String());
  EXPECT_EQ(got, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "1.2.3.0/24", "fd00::/64"}));
  EXPECT_EQ(*hi.RequestTags, (std::vector<std::string>{"tag:a", "tag:b"}));

  p.Hostname = "chosen";
  p.ExitNodeID = corvcfg::StableNodeID("n1");
  hi = BackendAccess::applyPrefsToHostinfo(*f.b, base, p);
  EXPECT_EQ(hi.Hostname, "chosen");
  EXPECT_EQ(hi.ExitNodeID, corvcfg::StableNodeID("n1"));
}

TEST(Hostinfo, ExactServices) {
  CtlFixture f;
  ASSERT_FALSE(f.Start(runningPrefs()));
  // Lists each service as protocol and port in the order reported, so an extra, missing or
  // reordered service fails the comparison.
  auto protos = [&] {
    std::vector<std::string> out;
    auto hi = BackendAccess::hostInfoWithServices(*f.b);
    for (const auto& s : *hi.Services) out.push_back(std::string(s.Proto) + ":" + std::to_string(s.Port));
    return out;
  };
  EXPECT_EQ(protos(), (std::vector<std::string>{"peerapi-dns-proxy:1"}));
  BackendAccess::setEgg(*f.b, true);
  EXPECT_EQ(protos(), (std::vector<std::string>{"peerapi-dns-proxy:1", "egg:1"}));
}

}  // namespace
}  // namespace halvern::ipnlocal
