// The engine's local backend with its real automatic coordination client
// against the server in-process: registration by auth key, a restart from
// the state file, and logout. Engines are fakes that report one live relay
// whenever they are asked for a status.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/sprintf.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/script.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "gtest/gtest.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store/file_store.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::devcontrol {
namespace {

using ipnlocal::LocalBackend;
using ipnlocal::testing::TestSystem;
using ipnlocal::testing::TestSystemOptions;
using BackendNotify = std::shared_ptr<const ipn::Notify>;

// Guards against hangs only.
constexpr auto kBackendWait = std::chrono::seconds(60);

// Every notification one watch session received.
class BackendWatch {
 public:
  // The watch runs on its own task, and the constructor returns only after the callback closes
  // added, so a test that builds the watch before calling Start has it in place first. b is held
  // by reference and must outlive this object.
  BackendWatch(LocalBackend& b, ipn::NotifyWatchOpt mask) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    DoneChan added(0);
    task_ = Go("backendwatch", [&b, mask, ctx = ctx, added, this] {
      b.WatchNotifications(ctx, mask, [added] { added.Close(); }, [this](const BackendNotify& n) {
        // Runs on the watching side while the test reads got_, so both take mu_; the signal wakes
        // a WaitFor that found no match yet.
        MutexLock l(mu_);
        got_.push_back(n);
        cv_.SignalAll();
        return true;
      });
    });
    added.Recv();
  }
  // Cancelling first lets the watch end; Join would otherwise wait on it. The task writes to got_
  // and cv_ through this, so it must be finished before the members go.
  ~BackendWatch() {
    cancel_();
    task_.Join();
  }
  // Searches the whole history, not just what arrives after the call, so a notification that came
  // earlier still matches. pred runs with mu_ held and must not call WaitFor or States. Returns
  // null once the time is up.
  BackendNotify WaitFor(const std::function<bool(const ipn::Notify&)>& pred) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Fixed once, so a stream of notifications that do not match cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kBackendWait;
    for (;;) {
      for (const auto& n : got_) {
        if (pred(*n)) return n;
      }
      if (!cv_.WaitUntil(mu_, deadline)) return nullptr;
    }
  }
  std::vector<ipn::State> States() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::vector<ipn::State> out;
    for (const auto& n : got_) {
      if (n->State) out.push_back(*n->State);
    }
    return out;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<BackendNotify> got_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_;
  Task task_;
};

// One node: a backend over a state file in its own directory.
struct BackendNode {
  // Identity lives in the state file under dir, so a second node built on the same directory,
  // after the first is destroyed, resumes as the same one.
  explicit BackendNode(const std::string& dir) {
    auto fs = ipn::store::NewFileStore(logger::Discard, dir + "/corvaned.state");
    HV_CHECK(fs.ok(), "BackendNode: state file");
    TestSystemOptions o;
    o.store = *fs;
    ts = std::make_unique<TestSystem>(o);
    // Set before the backend exists, so no status it asks for can lack the live relay.
    ts->engine->liveRelayOnRequest = true;
    // The real clock: key expiry is judged against the server's time.
    auto r = ipnlocal::NewLocalBackend(ts->log->Logf(), logid::PublicID(), ts->sys.get(), 0, nullptr);
    HV_CHECK(r.ok(), "BackendNode: backend");
    b = *r;
    b->SetVarRoot(dir);
  }
  // Shutdown runs while ts, whose system the backend was built on, is still alive.
  ~BackendNode() { b->Shutdown(); }
  // Polls the current state every 5 ms, so a state already reached returns at once, but one held
  // only briefly can fall between two polls; BackendWatch is the way to see those.
  bool WaitState(ipn::State want) {
    const auto deadline = std::chrono::steady_clock::now() + kBackendWait;
    while (b->State() != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  key::NodePublic NodeKey() {
    auto nm = b->currentNode()->NetMap();
    return nm ? nm->NodeKey : key::NodePublic();
  }
  // Whether the map that the local API and the server's debug requests
  // read names the peer k.
  // `online`: and the map shows it online, which may come in a later change.
  bool MapHasPeer(const key::NodePublic& k, bool online = false) {
    std::shared_ptr<const netmap::NetworkMap> nm = b->NetMapWithPeers();
    if (!nm || !nm->Peers) return false;
    return std::ranges::any_of(*nm->Peers, [&](const corvcfg::NodeView& p) {
      // An unset Online counts as offline, so with online set the answer stays false until the map
      // says so outright.
      return p->Key == k && (!online || p->Online.value_or(false));
    });
  }
  std::string Log() {
    std::string all;
    for (const auto& l : ts->log->Events()) all += l + "\n";
    return all;
  }

  std::unique_ptr<TestSystem> ts;
  std::shared_ptr<LocalBackend> b;
};

// Gives each test its own temporary directory with a running loopback server in it; the nodes'
// state directories lie beneath the same root.
class BackendAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs this writable string, and dir_
    // is set only once that has worked.
    std::string tmpl = ::testing::TempDir() + "/devcontrol-backend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Result<LoopbackServer> ctl = LoopbackServer::Start(dir_, ServerOptions{});
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_ = std::move(*ctl);
  }
  void TearDown() override {
    // The server stops before its directory is deleted. An empty dir_ means SetUp never made one,
    // and remove_all is skipped.
    ctl_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string NodeDir(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  }
  // Called anew for each login that needs a key. A failure is recorded without ending the test and
  // yields an empty key.
  std::string SingleUseKey() {
    Result<NewAuthKey> k = ctl_.server->CreateAuthKey("alice@devnet", {.Preauthorized = true});
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Key : "";
  }
  // Points the node at the loopback server; an empty key leaves the login to the interactive path,
  // as InteractiveLoginByURL uses it.
  ipn::Options StartWithKey(const std::string& key) {
    ipn::Options o;
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    p.ControlURL = ctl_.url;
    o.UpdatePrefs = p;
    o.AuthKey = key;
    return o;
  }
  // The ID of the one node the server holds; zero, with the failure recorded,
  // when it holds none or several.
  corvcfg::NodeID SoleNodeID() {
    auto nodes = ctl_.server->Nodes();
    if (!nodes.ok() || nodes->size() != 1) {
      ADD_FAILURE() << "want one node, have " << (nodes.ok() ? std::to_string(nodes->size()) : nodes.error().Message());
      return {};
    }
    return nodes->front().record.ID;
  }
  size_t NodeCount() {
    auto n = ctl_.server->Nodes();
    return n.ok() ? n->size() : 0;
  }

  std::string dir_;
  LoopbackServer ctl_;
};

// The first scope ends before the second begins, so the first backend on dirA has shut down before
// another opens the same state file.
TEST_F(BackendAgainstServer, RegisterRestartAndLogOut) {
  const std::string dirA = NodeDir("a");
  key::NodePublic keyA;
  {
    BackendNode a(dirA);
    BackendWatch w(*a.b, ipn::NotifyWatchOpt(0x1006));
    // Start returns an Error that converts to true on failure, so ASSERT_FALSE demands success
    // here and on similar calls below.
    ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
    ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
    keyA = a.NodeKey();
    EXPECT_FALSE(keyA.IsZero());
    // WaitState reads the backend directly, and the notification may reach the watch later;
    // waiting for it here lets the States check below see Running.
    ASSERT_NE(w.WaitFor([](const ipn::Notify& n) { return n.State == std::optional(ipn::State::Running); }), nullptr);
    auto states = w.States();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.back(), ipn::State::Running);
    EXPECT_NE(std::find(states.begin(), states.end(), ipn::State::Starting), states.end());
    EXPECT_NE(w.WaitFor([](const ipn::Notify& n) { return n.Prefs.Valid(); }), nullptr);
    EXPECT_NE(w.WaitFor([](const ipn::Notify& n) { return n.SelfChange.Valid(); }), nullptr);

    // Joins while a is being watched, so the peer must show up as a change. Locals go in reverse
    // order: bnode, then the watch, then a, which the watch refers to.
    BackendNode bnode(NodeDir("b"));
    ASSERT_FALSE(bnode.b->Start(StartWithKey(SingleUseKey())));
    ASSERT_TRUE(bnode.WaitState(ipn::State::Running)) << bnode.Log();
    const key::NodePublic keyB = bnode.NodeKey();
    auto seen = w.WaitFor([&](const ipn::Notify& n) {
      if (!n.PeersChanged) return false;
      for (const auto& p : *n.PeersChanged) {
        if (p->Key == keyB) return true;
      }
      return false;
    });
    EXPECT_NE(seen, nullptr) << a.Log();
    EXPECT_EQ(NodeCount(), 2u);
  }
  {
    // The same directory: no auth key, the stored node key, no new node.
    BackendNode a(dirA);
    // Empty options carry neither preferences nor a key, so everything needed to come up has to be
    // read from the state file.
    ASSERT_FALSE(a.b->Start(ipn::Options{}));
    ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
    EXPECT_EQ(a.NodeKey(), keyA);
    EXPECT_EQ(NodeCount(), 2u);

    ASSERT_FALSE(a.b->Logout(Background(), nullptr)) << a.Log();
    ASSERT_TRUE(a.WaitState(ipn::State::NeedsLogin)) << a.Log();
    // The profile went with the node identity.
    EXPECT_FALSE(ipnlocal::testing::BackendAccess::prefs(*a.b)->Persist);
  }
}

// A node that joins reaches the map of a node already polling (as an
// incremental change, after that node's last full map), and the other way
// round.
TEST_F(BackendAgainstServer, LaterNodeReachesTheEarlierNodesMap) {
  BackendNode a(NodeDir("a"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  BackendNode b(NodeDir("b"));
  ASSERT_FALSE(b.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(b.WaitState(ipn::State::Running)) << b.Log();
  const auto start = std::chrono::steady_clock::now();
  // Only a's view must show b online, because the exit-node check below reads that flag; b merely
  // has to list a. Both keys are read anew on each pass.
  while (!(a.MapHasPeer(b.NodeKey(), true) && b.MapHasPeer(a.NodeKey()))) {
    ASSERT_LT(std::chrono::steady_clock::now(), start + kBackendWait)
        << "a has b: " << a.MapHasPeer(b.NodeKey()) << ", online: " << a.MapHasPeer(b.NodeKey(), true) << "\n"
        << a.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::cout << "both maps name the other after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";

  // The status finds b as a's exit node, online.
  ipn::MaskedPrefs mp;
  mp.Prefs.ExitNodeID = b.b->currentNode()->Self()->StableID;
  // Marks ExitNodeID as the field to change; the other preferences in mp stay unmarked.
  mp.ExitNodeIDSet = true;
  ASSERT_TRUE(a.b->EditPrefsAs(mp, ipnauth::Self()).ok());
  ipnstate::StatusBuilder sb;
  a.b->UpdateStatus(sb);
  const std::shared_ptr<ipnstate::Status> st = sb.Status();
  ASSERT_TRUE(st->ExitNodeStatus) << a.Log();
  EXPECT_EQ(st->ExitNodeStatus->ID, mp.Prefs.ExitNodeID);
  EXPECT_TRUE(st->ExitNodeStatus->Online);
}

// What an embeddable server does once it runs: the local API's POST of an
// empty serve configuration succeeds, and GET answers it with its ETag.
TEST_F(BackendAgainstServer, EmptyServeConfigThroughTheLocalAPI) {
  static std::once_flag routes;
  // Route registration is process-wide, so it is done once even if the test is repeated in one
  // run.
  std::call_once(routes, [] { localapi::RegisterCoreRoutes(); });
  BackendNode a(NodeDir("serve"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();

  localapi::Handler h;
  h.PermitRead = true;
  h.PermitWrite = true;
  h.set_backend(a.b).set_logf(logger::Discard);
  auto req = [](std::string method, std::string body) {
    httpapi::Request r;
    r.method = std::move(method);
    r.path = "/localapi/v0/serve-config";
    r.host = "local-corvaned.sock";
    // Takes the size before the next line moves body away; swapped, the length could come out as
    // 0.
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpapi::StringBody(std::move(body));
    return r;
  };
  httpapi::ResponseRecorder post;
  h.ServeHTTP(post, req("POST", "{}"));
  EXPECT_EQ(post.code(), 200) << post.body();
  httpapi::ResponseRecorder get;
  h.ServeHTTP(get, req("GET", ""));
  EXPECT_EQ(get.code(), 200);
  EXPECT_EQ(get.body(), "{}");
  // The hex SHA-256 of "{}".
  EXPECT_EQ(get.sent_header().Get("Etag"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// The test plays the browser: it starts without a key, takes the login URL from a notification,
// approves its token directly at the server and expects the backend to finish by itself.
TEST_F(BackendAgainstServer, InteractiveLoginByURL) {
  BackendNode a(NodeDir("a"));
  BackendWatch w(*a.b, ipn::NotifyWatchOpt{});
  ASSERT_FALSE(a.b->Start(StartWithKey("")));
  ASSERT_FALSE(a.b->StartLoginInteractiveAs(Background(), nullptr));
  auto browse = w.WaitFor([](const ipn::Notify& n) { return n.BrowseToURL.has_value(); });
  ASSERT_NE(browse, nullptr) << a.Log();
  const std::string url = *browse->BrowseToURL;
  const std::string prefix = ctl_.url + "/login/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // Cutting the prefix off leaves the token: a URL ending in /login/abc gives abc.
  auto [code, body] = ctl_.server->ApproveLoginToken(url.substr(prefix.size()), "alice@devnet");
  ASSERT_EQ(code, 200) << body;
  EXPECT_NE(w.WaitFor([](const ipn::Notify& n) { return n.LoginFinished.has_value(); }), nullptr) << a.Log();
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
}

TEST_F(BackendAgainstServer, CachedMapWhileTheServerIsDown) {
  const std::string dirA = NodeDir("a");
  key::NodePublic keyA;
  corvcfg::NodeID idA;
  {
    BackendNode a(dirA);
    BackendNode b(NodeDir("b"));
    ASSERT_FALSE(b.b->Start(StartWithKey(SingleUseKey())));
    ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
    ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
    keyA = a.NodeKey();
    auto nodes = ctl_.server->Nodes();
    ASSERT_TRUE(nodes.ok());
    for (const auto& n : *nodes) {
      if (n.record.NodeKey == keyA) idA = n.record.ID;
    }
    ASSERT_FALSE(ctl_.server->SetAttributes(idA, corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("cache-network-maps"), {}}}));
    ASSERT_TRUE(a.ts->log->WaitFor("writing netmap to disk cache")) << a.Log();
    const auto deadline = std::chrono::steady_clock::now() + kBackendWait;
    // The restart expects one cached peer, so a has to know b before this scope destroys both.
    while (a.b->currentNode()->Peers().size() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  {
    // The server is gone: the restart shows the cached peers.
    ctl_.svc.reset();
    BackendNode a(dirA);
    ASSERT_FALSE(a.b->Start(ipn::Options{}));
    // No wait follows Start: the cached map is expected to be loaded by the time it returns.
    EXPECT_EQ(a.ts->log->Count("loaded netmap from disk cache; 1 peers"), 1) << a.Log();
    EXPECT_EQ(a.b->currentNode()->Peers().size(), 1u);
  }
}

TEST_F(BackendAgainstServer, ExpiredSelfKeyNeedsLogin) {
  BackendNode a(NodeDir("a"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  const corvcfg::NodeID idA = SoleNodeID();
  ASSERT_FALSE(idA.IsZero());
  // Expired at the server alone; the backend has to learn of it through its connection and leave
  // Running on its own.
  ASSERT_FALSE(ctl_.server->ExpireNodeKey(idA));
  ASSERT_TRUE(a.WaitState(ipn::State::NeedsLogin)) << a.Log();
  const int switched = a.ts->log->IndexOf("-> NeedsLogin");
  ASSERT_GE(switched, 0);
  const auto events = a.ts->log->Events();
  bool down = false;
  // Scans only from the switch to NeedsLogin onward, since the engine may also have been
  // configured while coming up, and that must not count.
  for (size_t i = size_t(switched); i < events.size(); i++) down = down || events[i].starts_with("engine: Reconfig");
  EXPECT_TRUE(down) << a.Log();
}

// Exit-node suggestion by traffic steering against the server: it grants the
// node "traffic-steering" and, through its script, hands it two exit nodes
// of priorities 10 and 20; the automatic choice lands in the host
// information the server keeps.
TEST_F(BackendAgainstServer, TrafficSteeringPicksTheHigherPriorityExitNode) {
  BackendNode a(NodeDir("a"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  const corvcfg::NodeID idA = SoleNodeID();
  ASSERT_FALSE(idA.IsZero());
  ASSERT_FALSE(ctl_.server->SetAttributes(idA, corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("traffic-steering"), {}}}));
  // One deadline covers the three polling loops in this test together, so their waits share 60
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + kBackendWait;
  while (!a.b->currentNode()->SelfHasCapOr(corvcfg::nodecap::Cap("traffic-steering"), false)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << a.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto exitPeer = [](int64_t id, int priority) {
    corvcfg::Node n;
    n.ID = corvcfg::NodeID(1000 + id);
    n.StableID = corvcfg::StableNodeID("exit-" + std::to_string(id));
    n.Name = "exit" + std::to_string(id) + ".devnet.test.";
    n.Key = key::NewNode().Public();
    n.DiscoKey = key::NewDisco().Public();
    n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix(Sprintf("100.100.0.%d/32", id))};
    n.AllowedIPs = std::vector<netip::Prefix>{netip::MustParsePrefix(Sprintf("100.100.0.%d/32", id)),
                                              netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")};
    n.Online = true;
    n.MachineAuthorized = true;
    n.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("suggest-exit-node"), {}}};
    corvcfg::Hostinfo hi;
    corvcfg::Location loc;
    loc.Priority = priority;
    hi.Location = loc;
    n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
    return *wire::Marshal(n);
  };
  const std::string rule =
      Sprintf(R"({"name":"exit-nodes","path":"/machine/map","node":"%s","action":{"type":"map","fields":{"Peers":[%s,%s]}}})",
              a.NodeKey().String(), exitPeer(1, 10), exitPeer(2, 20));
  Result<ScriptRule> r = ParseScriptRule(rule);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Added before Start below, whose new poll is the one that should be answered with the peers.
  ctl_.server->script().Add(std::move(*r));
  // A fresh map poll carries the script's peers.
  ASSERT_FALSE(a.b->Start(ipn::Options{}));
  // The server itself knows only a, so a count of 2 can come only from the script.
  while (a.b->currentNode()->Peers().size() != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << a.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto s = a.b->SuggestExitNode();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->ID, corvcfg::StableNodeID("exit-2"));
  ASSERT_TRUE(s->Location);
  EXPECT_EQ(s->Location->Priority, 20);

  ipn::MaskedPrefs mp;
  mp.Prefs.AutoExitNode = ipn::ExitNodeExpression("any");
  mp.AutoExitNodeSet = true;
  auto edited = a.b->EditPrefsAs(mp, ipnauth::Self());
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  EXPECT_EQ((*edited)->ExitNodeID, corvcfg::StableNodeID("exit-2"));
  // Empty until the server has a record with host information, which keeps the loop below polling.
  // The front record is enough, as a is the only registered node.
  auto serverSees = [&]() -> corvcfg::StableNodeID {
    auto ns = ctl_.server->Nodes();
    if (!ns.ok() || ns->empty() || !ns->front().record.Hostinfo) return {};
    return ns->front().record.Hostinfo->ExitNodeID;
  };
  while (serverSees() != corvcfg::StableNodeID("exit-2")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << a.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Switching off clears the exit node, yet switching on must bring back both the node and the
  // automatic expression, so the choice has to be remembered in between.
  auto off = a.b->SetUseExitNodeEnabled(ipnauth::Self(), false);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_TRUE((*off)->ExitNodeID.empty());
  auto on = a.b->SetUseExitNodeEnabled(ipnauth::Self(), true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ((*on)->ExitNodeID, corvcfg::StableNodeID("exit-2"));
  EXPECT_EQ((*on)->AutoExitNode, ipn::ExitNodeExpression("any"));
}

// After ResetAuth the stored machine key is gone, and the next login comes
// from a machine the server has not seen.
TEST_F(BackendAgainstServer, ResetAuthMakesTheNextLoginANewMachine) {
  BackendNode a(NodeDir("a"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  auto first = ctl_.server->Nodes();
  ASSERT_TRUE(first.ok() && first->size() == 1u);
  const key::MachinePublic firstMachine = first->front().record.Machine;

  ASSERT_FALSE(a.b->ResetAuth()) << a.Log();
  // Reads the store underneath the backend; an absent key and an empty value both count as erased.
  auto mk = a.ts->sys->StateStore.Get()->ReadState(ipn::StateKey("_machinekey"));
  EXPECT_TRUE(!mk.ok() || mk->empty());
  const Error restart = a.b->Start(StartWithKey(SingleUseKey()));
  ASSERT_FALSE(restart) << restart.Message() << "\n" << a.Log();
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  auto nodes = ctl_.server->Nodes();
  ASSERT_TRUE(nodes.ok());
  // The old record stays at the server, so the new login adds a second instead of replacing it.
  ASSERT_EQ(nodes->size(), 2u);
  for (const auto& n : *nodes) {
    // The backend's current node key marks the new record; the old one still carries firstMachine
    // and is passed over.
    if (n.record.NodeKey == a.NodeKey()) {
      EXPECT_NE(n.record.Machine, firstMachine);
    }
  }
}

// The side requests the local API forwards land at the server: a TXT
// record, device attributes, and a key expiry that ends the session.
TEST_F(BackendAgainstServer, SideRequestsReachTheServer) {
  BackendNode a(NodeDir("a"));
  ASSERT_FALSE(a.b->Start(StartWithKey(SingleUseKey())));
  ASSERT_TRUE(a.WaitState(ipn::State::Running)) << a.Log();
  const corvcfg::NodeID idA = SoleNodeID();
  ASSERT_FALSE(idA.IsZero());

  // The challenge of the node's own certificate domain, as the certificate
  // feature asks for it.
  const auto nm = a.b->NetMapNoPeers();
  ASSERT_TRUE(nm && nm->DNS.CertDomains && !nm->DNS.CertDomains->empty());
  const std::string name = "_acme-challenge." + nm->DNS.CertDomains->front();
  ASSERT_FALSE(a.b->SetDNS(Background(), name, "token-1")) << a.Log();
  auto recs = ctl_.store->ListDNSRecords();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->front().Name, name);
  EXPECT_EQ(recs->front().Type, "TXT");
  EXPECT_EQ(recs->front().Value, "token-1");
  EXPECT_EQ(recs->front().Node, idA);

  ASSERT_FALSE(a.b->SetDeviceAttrs(Background(), corvcfg::AttrUpdate{{"custom:colour", corvcfg::RawMessage(R"("blue")")},
                                                                     {"custom:rack", corvcfg::RawMessage("7")}}));
  auto attrs = ctl_.store->DeviceAttrs(idA);
  ASSERT_TRUE(attrs.ok());
  // Values are stored as raw JSON text: the string keeps its quotes, the number 7 has none.
  EXPECT_EQ(*attrs, (std::map<std::string, std::string>{{"custom:colour", R"("blue")"}, {"custom:rack", "7"}}));

  // Comes last because it ends the session the requests above need. The expiry lies 2 seconds
  // ahead, well inside WaitState's 60.
  ASSERT_FALSE(a.b->SetExpirySooner(Background(), Time::Now().Add(2 * kSecond))) << a.Log();
  ASSERT_TRUE(a.WaitState(ipn::State::NeedsLogin)) << a.Log();
}

}  // namespace
}  // namespace halvern::devcontrol
