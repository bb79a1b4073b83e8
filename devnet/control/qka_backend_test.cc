// The backend's network lock against the coordination server in-process:
// the lock turned on through the server's admin call reaches the node's
// next map, which bootstraps and synchronises; disablement, refused
// genesis, storage without a state directory, response limits and a state
// replaced while a request is out.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/sprintf.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/qka_lock_test_util.h"
#include "devnet/control/script.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/network_lock_qka.h"
#include "qka/authority.h"
#include "qka/sig.h"
#include "qka/signer.h"
#include "types/key/util.h"

namespace halvern::devcontrol {
namespace {

using ipnlocal::LocalBackend;
using ipnlocal::QkaNetworkLock;
using ipnlocal::testing::BackendAccess;
using ipnlocal::testing::TestSystem;
using ipnlocal::testing::TestSystemOptions;
using qkatest::LockAgainstServer;
using qkatest::LockNode;
using qkatest::SecretBytes;
using qkatest::WaitUntilTrue;

TEST_F(LockAgainstServer, OffSendsNothingAndNeedsANodeKey) {
  LockNode& a = StartNode("a");
  // The maps say the lock is off and no authority is loaded: nothing asked.
  EXPECT_TRUE(LockRequests().empty());
  EXPECT_EQ(a.Head(), "");

  netmap::NetworkMap nm;
  nm.QKAEnabled = true;
  Error err = a.Lock().SyncIfNeeded(nm, ipn::PrefsView(ipn::NewPrefs()));
  EXPECT_EQ(err.Message(), "qkaSyncIfNeeded: no node key in prefs");
  EXPECT_TRUE(LockRequests().empty());
}

TEST_F(LockAgainstServer, TurnedOnBootstrapsSyncsAndStores) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  const std::string head = ServerHead();
  ASSERT_FALSE(head.empty());
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == head; })) << a.Log();

  // Bootstrap, then an offer although the heads are equal, and no send.
  ASSERT_TRUE(WaitUntilTrue([&] { return LockRequests("/machine/qka/sync/offer").size() == 1; })) << a.Log();
  EXPECT_EQ(LockRequests("/machine/qka/bootstrap").size(), 1u);
  EXPECT_TRUE(LockRequests("/machine/qka/sync/send").empty());
  const std::string offer = LockRequests("/machine/qka/sync/offer")[0].body;
  EXPECT_EQ(offer.back(), '\n');
  EXPECT_NE(offer.find("\"Version\":"), std::string::npos) << offer;

  const std::string store = dir_ + "/a/qka-profiles/" + a.ProfileID();
  struct stat st;
  ASSERT_EQ(::stat(store.c_str(), &st), 0) << store;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/a/qka-profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
    if (!e.is_regular_file()) continue;
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_GT(files, 0);
  // Signed: not locked out, once the change that carries the node's
  // signature has followed the one that turned the lock on.
  EXPECT_TRUE(WaitUntilTrue([&] { return !a.Lock().HealthErr(); })) << a.Log();

  // The next start finds the store.
  std::shared_ptr<ipnlocal::QkaState> s = a.State();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->profile, a.ProfileID());
}

TEST_F(LockAgainstServer, NodeBehindAppliesAndStillSends) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == ServerHead(); })) << a.Log();

  // Another trusted key, added on the server only (as a key change from
  // another node would be).
  const key::NLPrivate nl = a.Persist().NetworkLockKey;
  std::shared_ptr<ipnlocal::QkaState> st = a.State();
  ASSERT_NE(st, nullptr);
  qka::AUM add;
  add.MessageKind = qka::AUMKind::kAddKey;
  add.PrevAUMHash = qka::PrevAUMHash(st->authority.Head());
  add.Key = qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = key::NewNLPrivate().KeyID(), .Meta = {}};
  add.Signatures = *nl.SignAUM(add.SigHash());
  corvcfg::QKASyncSendRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = a.Persist().PrivateNodeKey.Public();
  req.Head = add.Hash().String();
  req.MissingAUMs = std::vector<wire::Bytes>{add.Serialize()};
  const size_t sends_before = LockRequests("/machine/qka/sync/send").size();
  Result<corvcfg::QKASyncSendResponse> r =
      a.Lock().Request<corvcfg::QKASyncSendResponse>("/machine/qka/sync/send", req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Head, add.Hash().String());

  // The map brings the new head; the node takes the update and sends an
  // empty list.
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == add.Hash().String(); })) << a.Log();
  ASSERT_TRUE(WaitUntilTrue([&] { return LockRequests("/machine/qka/sync/send").size() == sends_before + 2; }))
      << a.Log();
  const std::string body = LockRequests("/machine/qka/sync/send").back().body;
  EXPECT_NE(body.find("\"MissingAUMs\":[]"), std::string::npos) << body;
  EXPECT_EQ(a.State()->authority.Keys().size(), 2u);
}

TEST_F(LockAgainstServer, DisabledWithItsSecret) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return !a.Head().empty(); })) << a.Log();
  const std::string store = dir_ + "/a/qka-profiles/" + a.ProfileID();
  ASSERT_TRUE(std::filesystem::exists(store));

  // A wrong secret from the server: logged, and the lock stays.
  ScriptRule wrong;
  wrong.path = "/machine/qka/bootstrap";
  wrong.times = 1;
  wrong.action.type = ActionType::kStatus;
  wrong.action.status = 200;
  wrong.action.body = Sprintf("{\"DisablementSecret\":\"%s\"}\n", key::Base64Std(SecretBytes("wrong")));
  ctl_.server->script().Add(wrong);
  netmap::NetworkMap off;
  off.QKAEnabled = false;
  EXPECT_FALSE(a.Lock().SyncIfNeeded(off, BackendAccess::prefs(*a.b)));
  EXPECT_EQ(a.LogCount("Disablement failed, leaving QKA enabled. Error: incorrect disablement secret"), 1) << a.Log();
  EXPECT_FALSE(a.Head().empty());

  // The real disablement: the server turns the lock off and the node drops
  // its store.
  corvcfg::QKADisableRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = a.Persist().PrivateNodeKey.Public();
  req.Head = a.Head();
  req.DisablementSecret = SecretBytes(kSecret);
  auto r = a.Lock().Request<corvcfg::QKADisableResponse>("/machine/qka/disable", req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head().empty(); })) << a.Log();
  EXPECT_FALSE(std::filesystem::exists(store) && !std::filesystem::is_empty(store));
  EXPECT_FALSE(a.Lock().HealthErr());
}

TEST_F(LockAgainstServer, DisallowedStateIDIsRefused) {
  LockNode& a = StartNode("a");
  // A genesis of state 11:22 that only the bootstrap answer carries (the
  // server's maps keep the lock off, so no map bootstraps meanwhile).
  const key::NLPrivate nl = a.Persist().NetworkLockKey;
  qka::State st;
  st.Keys = {qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = nl.KeyID(), .Meta = {}}};
  st.DisablementValues = {std::vector<uint8_t>(32, 1)};
  st.StateID1 = 11;
  st.StateID2 = 22;
  auto mem = qka::ChonkMem();
  auto [auth, genesis] = qka::Create(*mem, st, qka::KeySigner(nl));
  ASSERT_TRUE(auth.ok());
  ScriptRule r;
  r.path = "/machine/qka/bootstrap";
  r.action.type = ActionType::kStatus;
  r.action.status = 200;
  r.action.body = Sprintf("{\"GenesisAUM\":\"%s\"}\n", key::Base64Std(genesis.Serialize()));
  ctl_.server->script().Add(r);

  ipn::Prefs p = *BackendAccess::prefs(*a.b).AsStruct();
  p.Persist->DisallowedQKAStateIDs = std::vector<std::string>{"3:4", "11:22"};
  netmap::NetworkMap nm;
  nm.QKAEnabled = true;
  Error err = a.Lock().SyncIfNeeded(nm, ipn::PrefsView(p));
  EXPECT_EQ(err.Message(), "bootstrap: QKA with stateID of \"11:22\" is disallowed on this node");
  EXPECT_EQ(a.Head(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/a/qka-profiles/" + a.ProfileID()));

  // Another lock instance bootstraps (its sync then fails: the server's
  // own lock is off).
  p.Persist->DisallowedQKAStateIDs = std::vector<std::string>{"3:4"};
  err = a.Lock().SyncIfNeeded(nm, ipn::PrefsView(p));
  EXPECT_TRUE(err.Message().starts_with("qka sync: offer RPC: request returned (400): ")) << err.Message();
  EXPECT_EQ(a.Head(), genesis.Hash().String());
}

TEST_F(LockAgainstServer, WithoutAStateDirectoryTheLockLivesInMemory) {
  LockNode& a = StartNode("a", false);
  EXPECT_GT(a.LogCount("cannot fetch existing QKA state; no state directory for corvnet-lock"), 0) << a.Log();
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == ServerHead(); })) << a.Log();
  EXPECT_GT(a.LogCount("corvnet-lock using in-memory storage; no state directory"), 0);
  EXPECT_TRUE(a.Lock().NoStateDirWarning());
}

TEST_F(LockAgainstServer, ResponseLimitsAndStatus) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return !a.Head().empty(); })) << a.Log();
  corvcfg::QKASyncSendRequest req;
  req.Version = corvcfg::ProtocolCapabilityVersion;
  req.NodeKey = a.Persist().PrivateNodeKey.Public();
  req.Head = a.Head();
  auto answer = [&](int status, std::string body) {
    ctl_.server->script().Clear();
    ScriptRule r;
    r.path = "/machine/qka/sync/send";
    r.action.type = ActionType::kStatus;
    r.action.status = status;
    r.action.body = std::move(body);
    ctl_.server->script().Add(r);
    return a.Lock().Request<corvcfg::QKASyncSendResponse>("/machine/qka/sync/send", req);
  };
  auto padded = [&](size_t n) {
    std::string s = "{\"Head\":\"" + a.Head() + "\"}";
    s.append(n - s.size() - 1, ' ');
    return s + "\n";
  };
  auto exact = answer(200, padded(1048576));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->Head, a.Head());
  auto over = answer(200, padded(1048577));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Message().starts_with("decoding JSON: ")) << over.error().Message();
  EXPECT_NE(over.error().Message().find("limit 1048576 bytes"), std::string::npos) << over.error().Message();
  auto teapot = answer(418, "short and stout");
  ASSERT_FALSE(teapot.ok());
  EXPECT_EQ(teapot.error().Message(), "request returned (418): short and stout");
}

TEST_F(LockAgainstServer, StateReplacedDuringARequestDropsTheAnswer) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return !a.Head().empty(); })) << a.Log();
  std::shared_ptr<ipnlocal::QkaState> was = a.State();
  // While the offer is out, the loaded state goes (as a forced local
  // disable or a profile switch would make it go).
  // Only this thread's request: the map's own synchronisations go on.
  const std::thread::id me = std::this_thread::get_id();
  a.Lock().SetTestHookAfterRequest([&](std::string_view path) {
    if (path != "/machine/qka/sync/offer" || std::this_thread::get_id() != me) return;
    QkaNetworkLock::WithBackendLocked(*a.b, [](QkaNetworkLock& q) { q.SetStateLocked(nullptr); });
  });
  netmap::NetworkMap nm;
  nm.QKAEnabled = true;  // a head other than ours forces a sync
  Error err = a.Lock().SyncIfNeeded(nm, BackendAccess::prefs(*a.b));
  a.Lock().SetTestHookAfterRequest(nullptr);
  EXPECT_EQ(err.Message(), "qka sync: network-lock state changed during request");
  EXPECT_EQ(a.State(), nullptr);
}

TEST_F(LockAgainstServer, ProfileSwitchWhileAnOfferIsOutDropsTheAnswer) {
  LockNode& a = StartNode("a");
  EnableLock(a, {&a});
  ASSERT_TRUE(WaitUntilTrue([&] { return !a.Head().empty(); })) << a.Log();
  const std::string first = a.ProfileID();
  const ipn::PrefsView prefs = BackendAccess::prefs(*a.b);
  const std::thread::id me = std::this_thread::get_id();
  Error switched;
  a.Lock().SetTestHookAfterRequest([&](std::string_view path) {
    if (path != "/machine/qka/sync/offer" || std::this_thread::get_id() != me) return;
    switched = a.b->NewProfile();
  });
  netmap::NetworkMap nm;
  nm.QKAEnabled = true;
  Error err = a.Lock().SyncIfNeeded(nm, prefs);
  a.Lock().SetTestHookAfterRequest(nullptr);
  EXPECT_FALSE(switched) << switched.Message();
  EXPECT_NE(a.ProfileID(), first);
  EXPECT_EQ(err.Message(), "qka sync: network-lock state changed during request");
  // The new profile has no lock; the old one's store is untouched.
  EXPECT_EQ(a.State(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/a/qka-profiles/" + first));
}

}  // namespace
}  // namespace halvern::devcontrol
