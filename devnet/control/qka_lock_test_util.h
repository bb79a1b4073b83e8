// File: devnet/control/qka_lock_test_util.h
//
// Nodes whose backends run the network lock against devnet-control in
// process: the fixture that turns the lock on through the server's admin
// seam and watches the lock requests the server saw.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "devnet/control/client_test_util.h"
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

namespace halvern::devcontrol::qkatest {

using ipnlocal::LocalBackend;
using ipnlocal::QkaNetworkLock;
using ipnlocal::testing::BackendAccess;
using ipnlocal::testing::TestSystem;
using ipnlocal::testing::TestSystemOptions;

// Guards against hangs only.
constexpr auto kLockWait = std::chrono::seconds(60);

// Polls on the calling thread with a 5 ms pause. The predicate runs before the deadline is looked
// at, so it is tried at least once, and it may run many times, so its side effects must bear
// repeating. The 60 seconds do not interrupt a predicate that blocks.
inline bool WaitUntilTrue(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One node: a backend with its state root in dir (none when empty).
struct LockNode {
  explicit LockNode(const std::string& dir) {
    ts = std::make_unique<TestSystem>(TestSystemOptions{});
    ts->engine->liveRelayOnRequest = true;
    auto r = ipnlocal::NewLocalBackend(ts->log->Logf(), logid::PublicID(), ts->sys.get(), 0, nullptr);
    HV_CHECK(r.ok(), "LockNode: backend");
    b = *r;
    b->SetVarRoot(dir);
  }
  // Shutdown runs before the members are destroyed. b is declared after ts and so is released
  // first, while the log and system it was built on still exist; keep that order.
  ~LockNode() { b->Shutdown(); }
  QkaNetworkLock& Lock() { return *QkaNetworkLock::Of(*b); }
  // The head is copied out inside the callback, so the returned string does not depend on lock
  // state that may change afterwards. It is empty when no lock is loaded.
  std::string Head() {
    std::string h;
    QkaNetworkLock::WithBackendLocked(*b, [&](QkaNetworkLock& q) { h = q.HeadLocked(); });
    return h;
  }
  // Hands out a shared pointer, so the state object stays alive even if the backend replaces it,
  // but it may then no longer be the current one.
  std::shared_ptr<ipnlocal::QkaState> State() {
    std::shared_ptr<ipnlocal::QkaState> s;
    QkaNetworkLock::WithBackendLocked(*b, [&](QkaNetworkLock& q) { s = q.StateLocked(); });
    return s;
  }
  // Returns a copy taken at the time of the call; callers must ask again to see later changes.
  // Both the prefs and their Persist are dereferenced unchecked, so they must be present.
  persist::Persist Persist() { return *BackendAccess::prefs(*b)->Persist; }
  std::string ProfileID() { return std::string(b->CurrentProfile().ID); }
  std::string Log() {
    std::string all;
    for (const auto& l : ts->log->Events()) all += l + "\n";
    return all;
  }
  int LogCount(std::string_view part) { return ts->log->Count(part); }

  std::unique_ptr<TestSystem> ts;
  std::shared_ptr<LocalBackend> b;
};

inline std::vector<uint8_t> SecretBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class LockAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ipnlocal::RegisterNetworkLock(); }

  void SetUp() override {
    Result<LoopbackServer> ctl = LoopbackServer::Start(dir_, ServerOptions{});
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_ = std::move(*ctl);
    // Recording is on before a node exists, so exact request counts in the tests include the first
    // request.
    ctl_.server->script().SetRecording(true);
  }
  void TearDown() override {
    // The backends are shut down while the server still runs; only then is the server stopped.
    nodes_.clear();
    ctl_.Stop();
  }

  // A running node; its state root under the test directory unless
  // with_state_dir is false. It registers with auth_key, else a new
  // pre-authorised key.
  LockNode& StartNode(const std::string& name, bool with_state_dir = true, const std::string& auth_key = "") {
    std::string d;
    if (with_state_dir) {
      d = dir_ + "/" + name;
      std::filesystem::create_directories(d);
    }
    // Held by pointer so that references returned earlier stay valid when the vector grows for a
    // later node.
    nodes_.push_back(std::make_unique<LockNode>(d));
    LockNode& n = *nodes_.back();
    std::string key = auth_key;
    if (key.empty()) {
      Result<NewAuthKey> k = ctl_.server->CreateAuthKey("alice@devnet", {.Preauthorized = true});
      HV_CHECK(k.ok(), "auth key");
      key = k->Key;
    }
    ipn::Options o;
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.ControlURL = ctl_.url;
    o.UpdatePrefs = p;
    o.AuthKey = key;
    HV_CHECK(!n.b->Start(o), "start");
    // A fatal assertion cannot be used in a function that returns a value, so a node that never
    // reaches Running fails the test here but is still returned.
    EXPECT_TRUE(WaitUntilTrue([&] { return n.b->State() == ipn::State::Running; })) << n.Log();
    return n;
  }

  // Finds the record by the public half of the node key, so the node must have registered first.
  corvcfg::NodeID ServerID(LockNode& n) {
    Result<NodeRecord> r = ctl_.store->NodeByNodeKey(n.Persist().PrivateNodeKey.Public());
    HV_CHECK(r.ok(), "node on the server");
    return r->ID;
  }

  // A signature of n's node key by signer.
  static std::vector<uint8_t> SignNode(LockNode& n, const key::NLPrivate& signer) {
    qka::NodeKeySignature s;
    s.SigKind = qka::SigKind::kDirect;
    s.Pubkey = n.Persist().PrivateNodeKey.Public().MarshalBinary();
    s.KeyID = signer.KeyID();
    // The hash is taken from s as filled so far, so the kind, node key and key ID must be set
    // before signing.
    s.Signature = *signer.SignNKS(s.SigHash());
    return s.Serialize();
  }

  // Turns the lock on, trusting the lock key of `trusted` and signing every
  // node of `signed_nodes` with it; the lock's state IDs are 11:22.
  qka::AUM EnableLock(LockNode& trusted, const std::vector<LockNode*>& signed_nodes) {
    // The genesis is built in a temporary in-memory store and only its serialized form goes to the
    // server; the nodes learn of the lock from there. Nodes left out of signed_nodes get no
    // signature.
    const key::NLPrivate nl = trusted.Persist().NetworkLockKey;
    qka::State st;
    st.Keys = {qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = nl.KeyID(), .Meta = {}}};
    const auto kdf = qka::DisablementKDF(SecretBytes(kSecret));
    st.DisablementValues = {std::vector<uint8_t>(kdf.begin(), kdf.end())};
    st.StateID1 = 11;
    st.StateID2 = 22;
    auto mem = qka::ChonkMem();
    auto [auth, genesis] = qka::Create(*mem, st, qka::KeySigner(nl));
    HV_CHECK(auth.ok(), "genesis");
    std::map<corvcfg::NodeID, std::vector<uint8_t>> sigs;
    for (LockNode* n : signed_nodes) sigs[ServerID(*n)] = SignNode(*n, nl);
    Error err = ctl_.server->EnableQKA(genesis.Serialize(), sigs);
    EXPECT_FALSE(err) << err.Message();
    return genesis;
  }

  // Without a lock this is the empty string, the same as LockNode::Head, so the two can be
  // compared directly.
  std::string ServerHead() { return ctl_.server->QKAHead().value_or(""); }

  // The lock requests the server saw, by path.
  std::vector<ScriptRequest> LockRequests(std::string_view path = "/machine/qka/") {
    std::vector<ScriptRequest> out;
    for (ScriptRequest& r : ctl_.server->script().Recorded()) {
      if (r.path.starts_with(path)) out.push_back(std::move(r));
    }
    return out;
  }

  static constexpr std::string_view kSecret = "let me out";
  const basetest::TempDir state_{"qka-backend"};
  // Initialised from state_, which must therefore stay declared above it.
  const std::string dir_ = state_.str();
  LoopbackServer ctl_;
  std::vector<std::unique_ptr<LockNode>> nodes_;
};

}  // namespace halvern::devcontrol::qkatest
