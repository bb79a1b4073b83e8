// The backend's network-lock operations against devnet-control in process:
// status, creation, signing, key changes, disablement, the local drop, the
// log, affected signatures, recovery, wrapped pre-auth keys and deeplinks.
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/hex.h"
#include "base/sprintf.h"
#include "devnet/control/qka_lock_test_util.h"
#include "gtest/gtest.h"
#include "qka/wrapped_authkey.h"
#include "types/key/util.h"

namespace halvern::devcontrol {
namespace {

using qkatest::LockAgainstServer;
using qkatest::LockNode;
using qkatest::SecretBytes;
using qkatest::WaitUntilTrue;

// Uses one vote, as EnableLock does for its genesis key, and reads the key from the node's prefs,
// so the node must already have a lock key.
qka::Key TrustedKeyOf(LockNode& n) {
  return qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = n.Persist().NetworkLockKey.KeyID(), .Meta = {}};
}

std::vector<uint8_t> DisablementValue(std::string_view secret) {
  const auto kdf = qka::DisablementKDF(SecretBytes(secret));
  return std::vector<uint8_t>(kdf.begin(), kdf.end());
}

// Scripts a fixed status and body for one path. Tests that want a different answer for the same
// path clear the script before adding the next rule.
ScriptRule LockAnswer(std::string path, int status, std::string body) {
  ScriptRule r;
  r.path = std::move(path);
  r.action.type = ActionType::kStatus;
  r.action.status = status;
  r.action.body = std::move(body);
  return r;
}

class LockOps : public LockAgainstServer {
 protected:
  // a creates the lock through the backend trusting each node's key; every
  // node then bootstraps.
  void InitThrough(LockNode& a, const std::vector<LockNode*>& trusted) {
    std::vector<qka::Key> keys;
    for (LockNode* n : trusted) keys.push_back(TrustedKeyOf(*n));
    Error err = a.b->CorvnetLockInit(keys, {DisablementValue(kSecret)}, {});
    ASSERT_FALSE(err) << err.Message() << "\n" << a.Log();
    const std::string head = ServerHead();
    // A node without a lock also reports an empty head, so an empty server head would satisfy the
    // wait below at once and prove nothing.
    ASSERT_FALSE(head.empty());
    for (auto& n : nodes_) ASSERT_TRUE(WaitUntilTrue([&] { return n->Head() == head; })) << n->Log();
  }
  size_t Sent(std::string_view path) { return LockRequests(path).size(); }
};

TEST_F(LockOps, StatusBeforeLoginAndInitWithoutKeys) {
  LockNode n("");  // never started, never logged in
  const ipnstate::CorvnetLockStatus st = n.b->CorvnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.NodeKey.has_value());
  EXPECT_TRUE(st.PublicKey.IsZero());
  EXPECT_FALSE(st.Head.has_value());

  // With no node key the operation stops at the login check, before the empty key and secret lists
  // matter.
  Error err = n.b->CorvnetLockInit({}, {}, {});
  EXPECT_EQ(err.Message(), "no node-key: is corvane logged in?");
  EXPECT_EQ(n.b->CorvnetLockVerifySigningDeeplink("corvane://sign-device/v1/?nk=x").Error,
            "corvnet-lock is not active");
  EXPECT_FALSE(n.b->CorvnetLockVerifySigningDeeplink("x").IsValid);
  EXPECT_EQ(n.b->CorvnetLockSubmitRecoveryAUM(qka::AUM()).Message(), "corvnet-lock is not active");
  EXPECT_EQ(n.b->CorvnetLockForceLocalDisable().Message(), "corvnet-lock is not active");
  EXPECT_EQ(n.b->CorvnetLockLog(10).err.Message(), "corvnet-lock is not active");
  EXPECT_EQ(n.b->CorvnetLockWrapPreauthKey("k", key::NewNLPrivate()).error().Message(), "corvnet-lock is not active");
  // Each operation above must have failed locally, without sending a lock request.
  EXPECT_TRUE(LockRequests().empty());
}

TEST_F(LockOps, LoadedLockWithoutOurKeys) {
  LockNode& a = StartNode("a");
  InitThrough(a, {&a});
  // A copy of the running node's prefs, so that only the fields blanked below differ from what the
  // backend really uses.
  ipn::Prefs p = *ipnlocal::testing::BackendAccess::prefs(*a.b);
  // Taken before the private key is blanked further down, because the status must still report
  // this key in the first check.
  const key::NodePublic nk = p.Persist->PrivateNodeKey.Public();
  // The control client's next status puts its keys back: each check sets
  // the prefs again right before it looks, until one look is not raced.
  auto with = [&](const ipn::Prefs& prefs, const std::function<bool()>& check) {
    return WaitUntilTrue([&] {
      ipnlocal::testing::BackendAccess::setPrefsRecord(*a.b, prefs);
      return check();
    });
  };

  // No lock key: only our node key, not enabled although a lock is loaded.
  p.Persist->NetworkLockKey = key::NLPrivate();
  EXPECT_TRUE(with(p, [&] {
    const ipnstate::CorvnetLockStatus st = a.b->CorvnetLockStatus();
    return !st.Enabled && st.NodeKey == nk && st.PublicKey.IsZero() && !st.Head && !st.TrustedKeys;
  }));
  const std::string missing = "missing netmap: verify that you are logged in";
  // With a zero lock key, signing and co-signing give the same answer as for a missing network
  // map, although the lock itself is loaded.
  EXPECT_TRUE(with(p, [&] { return a.b->CorvnetLockSign(nk, {}).Message() == missing; }));
  EXPECT_TRUE(with(p, [&] { return a.b->CorvnetLockCosignRecoveryAUM(qka::AUM()).error().Message() == missing; }));

  // No node key: submit fails before any request.
  p.Persist->PrivateNodeKey = key::NodePrivate();
  const std::string no_key = "no node-key: is corvane logged in?";
  EXPECT_TRUE(with(p, [&] { return a.b->CorvnetLockSubmitRecoveryAUM(qka::AUM()).Message() == no_key; }));
  EXPECT_TRUE(with(p, [&] { return !a.b->CorvnetLockStatus().NodeKey; }));
}

TEST_F(LockOps, InitSignsEveryNodeAndStatusShowsTheLock) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  // Before the lock: our keys, nothing enabled.
  ipnstate::CorvnetLockStatus st = a.b->CorvnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  ASSERT_TRUE(st.NodeKey.has_value());
  EXPECT_EQ(*st.NodeKey, a.Persist().PrivateNodeKey.Public());
  EXPECT_EQ(st.PublicKey, a.Persist().NetworkLockKey.Public());

  InitThrough(a, {&a, &b});
  const auto begin = LockRequests("/machine/qka/init/begin");
  ASSERT_EQ(begin.size(), 1u);
  const auto finish = LockRequests("/machine/qka/init/finish");
  ASSERT_EQ(finish.size(), 1u);
  // The field must be absent from the JSON altogether; a present but empty value would fail this.
  EXPECT_EQ(finish[0].body.find("SupportDisablement"), std::string::npos) << finish[0].body;

  // Both nodes are signed by a and see each other.
  for (LockNode* n : {&a, &b}) {
    // Reaching the server's head, which InitThrough waits for, does not yet mean that the node's
    // map carries its signature and its peer, so these are polled for separately.
    ASSERT_TRUE(WaitUntilTrue([&] {
      ipnstate::CorvnetLockStatus s = n->b->CorvnetLockStatus();
      return s.NodeKeySigned && s.VisiblePeers && s.VisiblePeers->size() == 1;
    })) << n->Log();
  }
  // Looks from b, which did not create the lock, to show that the state arrived through the
  // server.
  st = b.b->CorvnetLockStatus();
  EXPECT_TRUE(st.Enabled);
  ASSERT_TRUE(st.Head.has_value());
  qka::AUMHash server;
  // The server gives its head as text while the status holds raw bytes, so the text is parsed
  // before the two are compared.
  ASSERT_FALSE(server.UnmarshalText(ServerHead()));
  EXPECT_EQ(st.Head->b, server.bytes());
  ASSERT_TRUE(st.NodeKeySignature.has_value());
  // b's own node key was signed with a's lock key, because a ran the init, even though b's key is
  // trusted too.
  EXPECT_EQ(st.NodeKeySignature->KeyID, a.Persist().NetworkLockKey.KeyID());
  ASSERT_TRUE(st.TrustedKeys && st.TrustedKeys->size() == 2);
  EXPECT_EQ((*st.TrustedKeys)[0].Kind, "25519");
  EXPECT_EQ((*st.TrustedKeys)[0].Votes, 1u);
  EXPECT_EQ((*st.VisiblePeers)[0]->NodeKey, a.Persist().PrivateNodeKey.Public());
  EXPECT_TRUE(!st.FilteredPeers || st.FilteredPeers->empty());
  EXPECT_NE(st.StateID, 0u);
  EXPECT_GE(a.LogCount("Generated genesis AUM to initialize corvnet lock"), 1);
  // Indexes start at 0, so key[1] appears only when at least two keys were given, here those of a
  // and b.
  EXPECT_GE(a.LogCount(" - key[1] = qlpub:"), 1);
}

TEST_F(LockOps, InitWithoutRequestedSignaturesStillFinishes) {
  LockNode& a = StartNode("a");
  // The scripted begin answer names no node that needs a signature, which leaves the init with
  // nothing to sign.
  ctl_.server->script().Add(LockAnswer("/machine/qka/init/begin", 200, "{}\n"));
  ctl_.server->script().Add(LockAnswer("/machine/qka/init/finish", 200, "{}\n"));
  Error err = a.b->CorvnetLockInit({TrustedKeyOf(a)}, {DisablementValue(kSecret)}, {});
  EXPECT_FALSE(err) << err.Message();
  const auto finish = LockRequests("/machine/qka/init/finish");
  ASSERT_EQ(finish.size(), 1u);
  // With nothing signed, the request must still carry an empty object, not null and not a missing
  // field.
  EXPECT_NE(finish[0].body.find("\"Signatures\":{}"), std::string::npos) << finish[0].body;

  // A failed begin ends the operation before finish.
  ctl_.server->script().Clear();
  ctl_.server->script().Add(LockAnswer("/machine/qka/init/begin", 500, "nope"));
  err = a.b->CorvnetLockInit({TrustedKeyOf(a)}, {DisablementValue(kSecret)}, {});
  EXPECT_EQ(err.Message(), "qka init-begin RPC: request returned (500): nope");
  // Still the one finish from the successful init above; the failed begin added none.
  EXPECT_EQ(Sent("/machine/qka/init/finish"), 1u);
}

TEST_F(LockOps, SignNeedsATrustedKeyAndReachesTheServer) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  // Only a is signed and only a's key is trusted. That leaves b both unable to sign and in need of
  // a signature, which the two halves of the test use.
  EnableLock(a, {&a});
  // Both nodes must have loaded the lock first, otherwise the refusal below could come from a
  // missing lock instead of an untrusted key.
  for (LockNode* n : {&a, &b}) ASSERT_TRUE(WaitUntilTrue([&] { return n->Head() == ServerHead(); })) << n->Log();

  // b's key is not trusted: refused before any request.
  Error err = b.b->CorvnetLockSign(a.Persist().PrivateNodeKey.Public(), {});
  EXPECT_EQ(err.Message(), "this node is not trusted by Corvnet Lock");
  EXPECT_EQ(Sent("/machine/qka/sign"), 0u);

  // a signs b; the server keeps the signature and b is no longer locked out.
  err = a.b->CorvnetLockSign(b.Persist().PrivateNodeKey.Public(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Sent("/machine/qka/sign"), 1u);
  // Reads the server's stored record directly, so the check does not depend on b having received a
  // new map yet.
  Result<NodeRecord> rec = ctl_.store->NodeByNodeKey(b.Persist().PrivateNodeKey.Public());
  ASSERT_TRUE(rec.ok());
  qka::NodeKeySignature sig;
  ASSERT_FALSE(sig.Unserialize(rec->KeySignature));
  // A direct signature is made straight by a trusted lock key, without a nested one as in the
  // wrapped-key test below.
  EXPECT_EQ(sig.SigKind, qka::SigKind::kDirect);
  EXPECT_EQ(sig.Pubkey, b.Persist().PrivateNodeKey.Public().MarshalBinary());
  EXPECT_EQ(sig.Signature.size(), 64u);
  EXPECT_TRUE(WaitUntilTrue([&] { return b.b->CorvnetLockStatus().NodeKeySigned; })) << b.Log();
  EXPECT_GE(a.LogCount("Generated corvnet-lock signature for nodekey:"), 1);
}

TEST_F(LockOps, ModifyAddsAndRemovesKeys) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  InitThrough(a, {&a});

  // Nothing to do: nothing sent.
  const size_t sends = Sent("/machine/qka/sync/send");
  EXPECT_FALSE(a.b->CorvnetLockModify({}, {}));
  EXPECT_EQ(Sent("/machine/qka/sync/send"), sends);

  // Adding b's key moves the server's head; both follow.
  const std::string before = ServerHead();
  Error err = a.b->CorvnetLockModify({TrustedKeyOf(b)}, {});
  ASSERT_FALSE(err) << err.Message();
  // The server's head has moved by the time the call returns, so it is read without waiting; the
  // nodes learn of it later and have to be polled.
  EXPECT_NE(ServerHead(), before);
  ASSERT_TRUE(WaitUntilTrue([&] { return b.Head() == ServerHead(); })) << b.Log();
  ASSERT_TRUE(WaitUntilTrue([&] {
    auto keys = b.b->CorvnetLockStatus().TrustedKeys;
    return keys && keys->size() == 2;
  }));

  // Failures are wrapped: removing a key that is not trusted, an untrusted
  // signer, a head that is not the submitted one.
  LockNode& c = StartNode("c");
  ASSERT_TRUE(WaitUntilTrue([&] { return c.Head() == ServerHead(); })) << c.Log();
  const size_t sends2 = Sent("/machine/qka/sync/send");
  err = a.b->CorvnetLockModify({}, {TrustedKeyOf(c)});
  EXPECT_TRUE(err.Message().starts_with("modify corvnet-lock keys: ")) << err.Message();
  // The unknown key is found while the update is being built, so nothing was sent.
  EXPECT_EQ(Sent("/machine/qka/sync/send"), sends2);
  EXPECT_EQ(c.b->CorvnetLockModify({TrustedKeyOf(c)}, {}).Message(),
            "modify corvnet-lock keys: this node does not have a trusted corvnet lock key");
  // Answers with the head from before b's key was added. That is a well-formed hash but not the
  // one of the new update, so the call fails on the comparison and not on parsing.
  ctl_.server->script().Add(LockAnswer("/machine/qka/sync/send", 200, Sprintf("{\"Head\":\"%s\"}\n", before)));
  EXPECT_EQ(a.b->CorvnetLockModify({}, {TrustedKeyOf(b)}).Message(),
            "modify corvnet-lock keys: central qka head differs from submitted AUM, try again");
}

TEST_F(LockOps, DisableChecksTheSecretLocally) {
  LockNode& a = StartNode("a");
  InitThrough(a, {&a});
  // The lock keeps the KDF output of the secret, so the node can derive the value for a given
  // secret and compare without asking the server.
  EXPECT_EQ(a.b->CorvnetLockDisable(SecretBytes("wrong")).Message(), "incorrect disablement secret");
  EXPECT_EQ(Sent("/machine/qka/disable"), 0u);

  Error err = a.b->CorvnetLockDisable(SecretBytes(kSecret));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Sent("/machine/qka/disable"), 1u);
  // The call returns once the server has accepted; dropping the loaded lock follows with a later
  // update, hence the wait.
  EXPECT_TRUE(WaitUntilTrue([&] { return a.Head().empty(); })) << a.Log();
  EXPECT_FALSE(a.b->CorvnetLockStatus().Enabled);
}

TEST_F(LockOps, ForceLocalDisableRefusesThatLockForGood) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  // EnableLock is used here and not InitThrough because it fixes the state IDs, and the refusal
  // recorded below is compared with exactly that pair.
  EnableLock(a, {&a, &b});  // state IDs 11:22
  ASSERT_TRUE(WaitUntilTrue([&] { return b.Head() == ServerHead(); })) << b.Log();
  // StartNode places b's state root at dir_/b, and the lock's store lies under it by profile ID.
  const std::string dir = dir_ + "/b/qka-profiles/" + b.ProfileID();
  ASSERT_TRUE(std::filesystem::exists(dir));

  Error err = b.b->CorvnetLockForceLocalDisable();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(b.b->CorvnetLockForceLocalDisable().Message(), "corvnet-lock is not active");
  EXPECT_EQ(b.Head(), "");
  // Either outcome is accepted, a removed directory or an emptied one; what matters is that no
  // update is left on disk.
  EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
  auto ids = b.Persist().DisallowedQKAStateIDs;
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{"11:22"});

  // The next maps (the lock changes on the server) do not bring it back, and
  // the refusal outlives the control client's next status.
  const size_t boots = Sent("/machine/qka/bootstrap");
  ASSERT_FALSE(a.b->CorvnetLockModify({TrustedKeyOf(b)}, {}));
  ASSERT_TRUE(WaitUntilTrue([&] { return Sent("/machine/qka/bootstrap") > boots; })) << b.Log();
  // The log line proves that the offered lock was looked at and refused. Without this wait the
  // empty head below could merely mean that b had not got that far yet.
  ASSERT_TRUE(WaitUntilTrue([&] { return b.LogCount("QKA with stateID of \"11:22\" is disallowed") >= 1; }))
      << b.Log();
  EXPECT_EQ(b.Head(), "");
  // Persist returns a copy, so the list has to be read again to see what the backend holds now.
  ids = b.Persist().DisallowedQKAStateIDs;
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{"11:22"});
}

TEST_F(LockOps, LogWalksBackToTheGenesis) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  InitThrough(a, {&a});
  // Gives the chain a second update: the genesis checkpoint, then add-key on top of it.
  ASSERT_FALSE(a.b->CorvnetLockModify({TrustedKeyOf(b)}, {}));
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == ServerHead(); })) << a.Log();

  const ipnlocal::LocalBackend::LockLog log = a.b->CorvnetLockLog(100);
  ASSERT_FALSE(log.err) << log.err.Message();
  // The limit of 100 exceeds the chain, so both updates come back, newest first: entry 0 is the
  // head and entry 1 the genesis.
  ASSERT_EQ(log.entries.size(), 2u);
  qka::AUMHash head;
  ASSERT_FALSE(head.UnmarshalText(ServerHead()));
  EXPECT_EQ(log.entries[0].Hash.b, head.bytes());
  EXPECT_EQ(log.entries[0].Change, "add-key");
  EXPECT_EQ(log.entries[1].Change, "checkpoint");
  qka::AUM genesis;
  ASSERT_FALSE(genesis.Unserialize(log.entries[1].Raw));
  // A genesis has no parent, which shows that the walk reached the very start and did not just run
  // out of entries.
  EXPECT_FALSE(genesis.PrevAUMHash.present());

  // The limit cuts from the old end: 1 keeps only the head, while zero and negative limits give an
  // empty list.
  EXPECT_EQ(a.b->CorvnetLockLog(1).entries.size(), 1u);
  EXPECT_TRUE(a.b->CorvnetLockLog(0).entries.empty());
  EXPECT_TRUE(a.b->CorvnetLockLog(-1).entries.empty());
}

// A map that goes away leaves the lock loaded: the status still reports it,
// with nothing signed and no peers.
TEST_F(LockOps, StatusWithoutANetworkMap) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  InitThrough(a, {&a, &b});
  // The signature and the peer must be there first, otherwise their absence after the map is
  // cleared would show nothing.
  ASSERT_TRUE(WaitUntilTrue([&] {
    ipnstate::CorvnetLockStatus s = a.b->CorvnetLockStatus();
    return s.NodeKeySigned && s.VisiblePeers && s.VisiblePeers->size() == 1;
  })) << a.Log();

  // The control client may hand over a new map at any time: clear it right
  // before each look until one look is not raced.
  ipnstate::CorvnetLockStatus st;
  // st is assigned inside the predicate, so the checks after the loop look at the very status that
  // passed and not at a later one that a new map may have changed.
  ASSERT_TRUE(WaitUntilTrue([&] {
    ipnlocal::testing::BackendAccess::setNetMap(*a.b, nullptr);
    st = a.b->CorvnetLockStatus();
    return !st.NodeKeySigned;
  })) << a.Log();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.PublicKey, a.Persist().NetworkLockKey.Public());
  ASSERT_TRUE(st.NodeKeySignature.has_value());
  // The signature is present but zero, which differs from the empty optional that a status without
  // a lock key gives. The peer list below is likewise present and empty.
  EXPECT_TRUE(WireIsZero(*st.NodeKeySignature));
  ASSERT_TRUE(st.VisiblePeers.has_value());
  EXPECT_TRUE(st.VisiblePeers->empty());
  ASSERT_TRUE(st.TrustedKeys.has_value());
  EXPECT_EQ(st.TrustedKeys->size(), 2u);
}

// Kinds no update can carry (its validation refuses them) still have a name
// in the status: a store written by hand holds them.
TEST_F(LockOps, StatusNamesEveryKeyKind) {
  LockNode n("");  // never started: no map, no sync replacing the state
  const key::NLPrivate ours = key::NewNLPrivate();
  ipn::Prefs p = ipn::NewPrefs();
  p.Persist.emplace();
  // Both keys are set by hand since the node never logs in; with a zero lock key the status would
  // report the lock as not enabled.
  p.Persist->PrivateNodeKey = key::NewNode();
  p.Persist->NetworkLockKey = ours;
  ipnlocal::testing::BackendAccess::setPrefsRecord(*n.b, p);

  struct KindCase {
    uint8_t kind;
    std::string name;
  };
  // Kinds 0 and 1 have fixed names, and other values fall back to the number itself: 2 gives
  // Key?<2> and 200 gives Key?<200>. The position in this list is also the position in the status.
  const std::vector<KindCase> cases = {{1, "25519"}, {0, "invalid"}, {2, "Key?<2>"}, {200, "Key?<200>"}};
  qka::State st;
  for (size_t i = 0; i < cases.size(); ++i) {
    qkatype::KeyID pub = ours.KeyID();
    // The first entry keeps our own key, so that its public key can be checked at the end; the
    // others get fresh keys so that no two entries share one.
    if (i > 0) pub = key::NewNLPrivate().KeyID();
    st.Keys.push_back(qka::Key{.Kind = static_cast<qka::KeyKind>(cases[i].kind), .Votes = 1, .Public = pub, .Meta = {}});
  }
  st.DisablementValues = {DisablementValue(kSecret)};
  qka::AUM genesis;
  genesis.MessageKind = qka::AUMKind::kCheckpoint;
  genesis.State = st;
  auto mem = qka::ChonkMem();
  const qka::AUM one[] = {genesis};
  // The store takes the update as already verified, which lets in the kinds that validation would
  // refuse.
  ASSERT_FALSE(mem->CommitVerifiedAUMs(one));
  ASSERT_FALSE(mem->SetLastActiveAncestor(genesis.Hash()));
  Result<qka::Authority> auth = qka::Open(*mem);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  // Installs the state directly, in place of a bootstrap from the server. It has to happen under
  // the backend's lock, and the authority and the store it was opened from go in together.
  QkaNetworkLock::WithBackendLocked(*n.b, [&](QkaNetworkLock& q) {
    auto loaded = std::make_shared<ipnlocal::QkaState>();
    loaded->authority = std::move(*auth);
    loaded->storage = mem;
    q.SetStateLocked(std::move(loaded));
  });

  const ipnstate::CorvnetLockStatus status = n.b->CorvnetLockStatus();
  EXPECT_TRUE(status.Enabled);
  ASSERT_TRUE(status.TrustedKeys.has_value());
  ASSERT_EQ(status.TrustedKeys->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*status.TrustedKeys)[i].Kind, cases[i].name);
  }
  EXPECT_EQ((*status.TrustedKeys)[0].Key, ours.Public());
  EXPECT_FALSE(status.NodeKeySigned);
  EXPECT_TRUE(status.VisiblePeers && status.VisiblePeers->empty());
}

// The log fails where an update cannot be read, keeping the newer ones
// read before it, and ends quietly where the store no longer has an update
// (as after a compaction).
TEST_F(LockOps, LogStopsWhereTheStoreEnds) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  InitThrough(a, {&a});
  ASSERT_FALSE(a.b->CorvnetLockModify({TrustedKeyOf(b)}, {}));
  ASSERT_TRUE(WaitUntilTrue([&] { return a.Head() == ServerHead(); })) << a.Log();
  const ipnlocal::LocalBackend::LockLog full = a.b->CorvnetLockLog(100);
  ASSERT_TRUE(!full.err && full.entries.size() == 2u);
  // Both hashes are copied out while the log is intact, since they name the file to damage and the
  // update to purge.
  const qka::AUMHash head{full.entries[0].Hash.b};
  const qka::AUMHash genesis{full.entries[1].Hash.b};
  // Kept to reach the node's own store, from which the genesis is purged directly at the end.
  const std::shared_ptr<ipnlocal::QkaState> st = a.State();
  ASSERT_TRUE(st);

  std::string dir;
  QkaNetworkLock::WithBackendLocked(*a.b, [&](QkaNetworkLock& q) { dir = q.chonkPathLocked(); });
  std::filesystem::path genesis_file;
  // The file is found by its name, the hash in text form, so the test does not depend on how the
  // store arranges its subdirectories.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename() == genesis.String()) genesis_file = e.path();
  }
  ASSERT_FALSE(genesis_file.empty()) << dir;
  std::ifstream in(genesis_file, std::ios::binary);
  // The original content is kept so that the damage can be undone before the second half of the
  // test.
  const std::string genesis_bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  // The file stays in place but no longer parses, so this is a read failure and not a missing
  // update. The temporary stream closes at the end of the statement, so the bytes are on disk
  // before the log is read.
  std::ofstream(genesis_file, std::ios::binary | std::ios::trunc) << "\xff\x01garbage";
  ipnlocal::LocalBackend::LockLog log = a.b->CorvnetLockLog(100);
  EXPECT_TRUE(log.err.Message().starts_with("reading AUM (" + genesis.String() + "): ")) << log.err.Message();
  // An error and entries come back together: the walk starts at the head, so add-key was read
  // before the damaged genesis was met.
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].Change, "add-key");
  EXPECT_EQ(log.entries[0].Hash.b, head.bytes());

  // Restored before the purge, so that what the log meets next is an absent update and not a
  // damaged one.
  std::ofstream(genesis_file, std::ios::binary | std::ios::trunc) << genesis_bytes;
  const qka::AUMHash purge[] = {genesis};
  ASSERT_FALSE(st->storage->PurgeAUMs(purge));
  log = a.b->CorvnetLockLog(100);
  // The entry that remains still has a parent, but an absent parent ends the list without an
  // error.
  ASSERT_FALSE(log.err) << log.err.Message();
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].Hash.b, head.bytes());
}

TEST_F(LockOps, AffectedSignaturesAreCheckedLocally) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  InitThrough(a, {&a, &b});
  const qkatype::KeyID aID = a.Persist().NetworkLockKey.KeyID();
  const qkatype::KeyID bID = b.Persist().NetworkLockKey.KeyID();

  Result<std::vector<std::vector<uint8_t>>> sigs = b.b->CorvnetLockAffectedSigs(aID);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  EXPECT_EQ(sigs->size(), 2u);  // a signed both nodes at init
  sigs = a.b->CorvnetLockAffectedSigs(bID);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  // b's key is trusted but signed nothing, which gives an empty list and not an error.
  EXPECT_TRUE(sigs->empty());

  // A signature by b in the answer for a's key fails the whole list.
  const std::vector<uint8_t> byB = SignNode(a, b.Persist().NetworkLockKey);
  ctl_.server->script().Add(LockAnswer("/machine/qka/affected-sigs", 200,
                                   Sprintf("{\"Signatures\":[\"%s\"]}\n", key::Base64Std(byB))));
  sigs = a.b->CorvnetLockAffectedSigs(aID);
  ASSERT_FALSE(sigs.ok());
  std::string aHex = HexEncode(aID), bHex = HexEncode(bID);
  // The message prints key IDs in upper case, so the expected text is converted to match. It names
  // the signer found first and then the key asked for: b, then a.
  std::ranges::transform(aHex, aHex.begin(), ::toupper);
  std::ranges::transform(bHex, bHex.begin(), ::toupper);
  EXPECT_EQ(sigs.error().Message(), Sprintf("got signature with keyID %s from request for %s", bHex, aHex));

  ctl_.server->script().Clear();
  ctl_.server->script().Add(LockAnswer("/machine/qka/affected-sigs", 200, "{}\n"));
  // An answer without the Signatures field counts as no signatures and succeeds.
  sigs = a.b->CorvnetLockAffectedSigs(aID);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  EXPECT_TRUE(sigs->empty());

  ctl_.server->script().Clear();
  ctl_.server->script().Add(LockAnswer("/machine/qka/affected-sigs", 200, "{\"Signatures\":[\"AAAA\"]}\n"));
  sigs = a.b->CorvnetLockAffectedSigs(aID);
  ASSERT_FALSE(sigs.ok());
  // The message gives the position of the bad entry counted from 0, here the first and only one.
  EXPECT_TRUE(sigs.error().Message().starts_with("failed decoding signature 0: ")) << sigs.error().Message();
}

TEST_F(LockOps, RecoveryRemovesACompromisedKey) {
  LockNode& a = StartNode("a");
  LockNode& b = StartNode("b");
  LockNode& c = StartNode("c");
  InitThrough(a, {&a, &b, &c});
  const qkatype::KeyID aID = a.Persist().NetworkLockKey.KeyID();

  Result<qka::AUM> aum = b.b->CorvnetLockGenerateRecoveryAUM({aID}, qka::AUMHash());
  ASSERT_TRUE(aum.ok()) << aum.error().Message();
  EXPECT_EQ(aum->MessageKind, qka::AUMKind::kCheckpoint);
  // Generating the update already signs it with b's lock key, which is why b is refused as a
  // co-signer further down.
  ASSERT_EQ(aum->Signatures.size(), 1u);

  // c co-signs once; b may not sign again.
  Result<qka::AUM> cosigned = c.b->CorvnetLockCosignRecoveryAUM(*aum);
  ASSERT_TRUE(cosigned.ok()) << cosigned.error().Message();
  ASSERT_EQ(cosigned->Signatures.size(), 2u);
  EXPECT_EQ(c.b->CorvnetLockCosignRecoveryAUM(*cosigned).error().Message(),
            "this node has already signed this recovery AUM");
  EXPECT_EQ(b.b->CorvnetLockCosignRecoveryAUM(*aum).error().Message(),
            "this node has already signed this recovery AUM");
  // Two signatures become three.
  Result<qka::AUM> three = a.b->CorvnetLockCosignRecoveryAUM(*cosigned);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->Signatures.size(), 3u);
  // The new signature goes at the end and the earlier ones keep their order.
  EXPECT_EQ(std::vector(three->Signatures.begin(), three->Signatures.begin() + 2), cosigned->Signatures);

  Error err = b.b->CorvnetLockSubmitRecoveryAUM(*cosigned);
  ASSERT_FALSE(err) << err.Message();
  const auto sends = LockRequests("/machine/qka/sync/send");
  ASSERT_FALSE(sends.empty());
  // The most recent send is the one examined, and it must name the hash of the recovery update as
  // submitted.
  EXPECT_NE(sends.back().body.find(cosigned->Hash().String()), std::string::npos);
  EXPECT_EQ(ServerHead(), cosigned->Hash().String());
  // Only b and c are followed, the nodes whose keys stay trusted. Of the three keys from the init,
  // two must remain and neither may be a's.
  for (LockNode* n : {&b, &c}) {
    ASSERT_TRUE(WaitUntilTrue([&] { return n->Head() == ServerHead(); })) << n->Log();
    auto keys = n->b->CorvnetLockStatus().TrustedKeys;
    ASSERT_TRUE(keys && keys->size() == 2);
    for (const auto& k : *keys) EXPECT_NE(k.Key, a.Persist().NetworkLockKey.Public());
  }
}

TEST_F(LockOps, WrappedPreauthKeyRegistersASignedNode) {
  LockNode& a = StartNode("a");
  InitThrough(a, {&a});
  Result<NewAuthKey> plain = ctl_.server->CreateAuthKey("alice@devnet", {.Preauthorized = true});
  ASSERT_TRUE(plain.ok());
  const key::NLPrivate lock = a.Persist().NetworkLockKey;
  Result<std::string> wrapped = a.b->CorvnetLockWrapPreauthKey(plain->Key, lock);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Message();
  // The wrapped form is the plain key, the marker --QL, the encoded signature, a dash and the
  // encoded private key.
  ASSERT_TRUE(wrapped->starts_with(plain->Key + "--QL")) << *wrapped;
  // The 4 skips the marker. For a plain key of 10 characters the tail starts at index 14.
  const std::string tail = wrapped->substr(plain->Key.size() + 4);
  EXPECT_EQ(tail.find('='), std::string::npos);
  // With exactly one dash in the tail, splitting there is unambiguous; the private part is
  // whatever follows it.
  EXPECT_EQ(std::ranges::count(tail, '-'), 1);
  EXPECT_EQ(a.LogCount("Generated corvnet-lock credential signature using " + lock.Public().CLIString()), 1);
  EXPECT_EQ(a.Log().find(tail.substr(tail.find('-') + 1)), std::string::npos);  // the private part is never logged
  qka::WrappedAuthkey dec = qka::DecodeWrappedAuthkey(*wrapped, logger::Logf());
  ASSERT_TRUE(dec.wrapped) << *wrapped;
  EXPECT_EQ(dec.authkey, plain->Key);
  // An Ed25519 private key in its 64-byte form, seed and public key together.
  EXPECT_EQ(dec.priv.size(), 64u);
  ASSERT_TRUE(dec.sig);
  EXPECT_EQ(dec.sig->SigKind, qka::SigKind::kCredential);
  EXPECT_EQ(dec.sig->KeyID, lock.KeyID());

  // d registers with it: its signature is made at registration and stored.
  LockNode& d = StartNode("d", true, *wrapped);
  // StartNode returned after d was running, so the server's record exists by now and is read
  // without polling.
  Result<NodeRecord> rec = ctl_.store->NodeByNodeKey(d.Persist().PrivateNodeKey.Public());
  ASSERT_TRUE(rec.ok());
  ASSERT_FALSE(rec->KeySignature.empty());
  ASSERT_TRUE(WaitUntilTrue([&] { return d.b->CorvnetLockStatus().NodeKeySigned; })) << d.Log();
  // The stored signature is a rotation over a's credential, which the lock
  // accepts for d's key.
  qka::NodeKeySignature sig;
  ASSERT_FALSE(sig.Unserialize(rec->KeySignature));
  EXPECT_EQ(sig.SigKind, qka::SigKind::kRotation);
  ASSERT_TRUE(sig.Nested);
  // The inner signature is the credential carried by the wrapped key; the outer one ties it to d's
  // node key.
  EXPECT_EQ(sig.Nested->SigKind, qka::SigKind::kCredential);

  // d reached a as a change after a's last full map; a's status shows it.
  const key::NodePublic kd = d.Persist().PrivateNodeKey.Public();
  EXPECT_TRUE(WaitUntilTrue([&] {
    const ipnstate::CorvnetLockStatus s = a.b->CorvnetLockStatus();
    return s.VisiblePeers && s.VisiblePeers->size() == 1 && (*s.VisiblePeers)[0]->NodeKey == kd;
  })) << a.Log();
}

TEST_F(LockOps, SubmitAndDeeplinkOnALoadedLock) {
  LockNode& a = StartNode("a");
  InitThrough(a, {&a});
  const qka::DeeplinkValidationResult r = a.b->CorvnetLockVerifySigningDeeplink("https://example.com/");
  EXPECT_FALSE(r.IsValid);
  // A loaded lock must answer about the link itself, so the error has to differ from the one given
  // when no lock is active.
  EXPECT_NE(r.Error, "corvnet-lock is not active");
  EXPECT_FALSE(r.Error.empty());
  // The only trusted key cannot be revoked.
  Result<qka::AUM> aum = a.b->CorvnetLockGenerateRecoveryAUM({a.Persist().NetworkLockKey.KeyID()}, qka::AUMHash());
  EXPECT_FALSE(aum.ok());
}

}  // namespace
}  // namespace halvern::devcontrol
