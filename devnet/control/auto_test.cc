// The engine's automatic coordination client against the server in-process,
// over loopback TCP: logins, URL waits, refusals and rate limits scripted on
// the server, and two nodes that see each other through their map polls.
#include "control/controlclient/auto.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "control/controlclient/direct_test_util.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/server.h"
#include "gtest/gtest.h"
#include "net/netmon/monitor.h"
#include "qvtime/fake_clock.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"

namespace halvern::devcontrol {
namespace {

using controlclient::Status;

// Guards against hangs only.
constexpr Duration kAutoWait = 60 * kSecond;

// One node: its client, what it reported and what it logged.
struct AutoNode {
  std::shared_ptr<controlclient::Auto> c;
  std::shared_ptr<StatusRecorder> obs = std::make_shared<StatusRecorder>(kAutoWait);
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::shared_ptr<qvdial::Dialer> dialer = std::make_shared<qvdial::Dialer>();
  controlclient::Options opts;
  // The client logs from its own tasks while the test reads, so lines is touched only under this
  // lock.
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);

  // Shutdown comes before any member is destroyed, because the client's log callback still writes
  // to lines under mu.
  ~AutoNode() {
    if (c) c->Shutdown();
  }
  // Counts the lines that contain text, so a line that holds it twice counts once.
  size_t Count(std::string_view text) {
    MutexLock lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  std::string Log() {
    MutexLock lk(mu);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  // Waits until the log holds `text` n times.
  bool WaitLog(std::string_view text, size_t n = 1) {
    const Time until = Time::Now().Add(kAutoWait);
    // Count takes and releases the lock on each turn, which lets the client add lines between two
    // looks.
    while (Count(text) < n) {
      if (Time::Now().After(until)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

class AutoAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  // The logs are printed first, as clearing nodes_ destroys them. The clients are shut down before
  // the server stops, so none of them is left polling a server that has gone.
  void TearDown() override {
    if (HasFailure()) {
      for (auto& n : nodes_) std::cerr << "---- node log\n" << n->Log();
    }
    nodes_.clear();
    srv_.Stop();
  }

  // A failed ASSERT in a helper returns from the helper only; the test that called it carries on.
  void StartServer(ServerOptions so = {}) {
    Result<LoopbackServer> srv = LoopbackServer::Start(dir_, std::move(so));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_ = std::move(*srv);
  }

  std::string AuthKey() {
    // Reusable, so that several nodes of one test can log in with the same key.
    Result<NewAuthKey> k = srv_.server->CreateAuthKey("alice@devnet", {.Reusable = true, .Preauthorized = true});
    EXPECT_TRUE(k.ok());
    return k.ok() ? k->Key : "";
  }

  // Parses a rule in the form the admin API takes and adds it to the running server, so
  // StartServer must have been called before.
  void AddRule(const std::string& json) {
    Result<ScriptRule> r = ParseScriptRule(json);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    srv_.server->script().Add(std::move(*r));
  }

  // A started client named `host`; `tweak` adjusts its options first.
  AutoNode& NewNode(const std::string& host, const std::function<void(controlclient::Options&)>& tweak = nullptr) {
    auto n = std::make_unique<AutoNode>();
    // The node itself stays where it is when its unique_ptr moves into nodes_, so the log callback
    // and the returned reference can rely on this pointer.
    AutoNode* raw = n.get();
    n->opts = controlclient::testutil::DirectOptions(srv_.url, key::NewMachine(), n->dialer, n->bus, host,
                                                      "backend-log-" + host);
    n->opts.Observer = n->obs;
    n->opts.Logf = logger::FromLines([raw](std::string_view line) {
      MutexLock lk(raw->mu);
      raw->lines.emplace_back(line);
    });
    // Runs after the defaults are set and before the client is created, so a test can replace any
    // option.
    if (tweak) tweak(n->opts);
    Result<std::shared_ptr<controlclient::Auto>> c = controlclient::New(n->opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) n->c = *c;
    nodes_.push_back(std::move(n));
    return *raw;
  }

  // The order of these members matters: dir_ is built from state_, and nodes_, declared last, is
  // destroyed first.
  const basetest::TempDir state_{"devcontrol-auto"};
  const std::string dir_ = state_.str();
  LoopbackServer srv_;
  std::vector<std::unique_ptr<AutoNode>> nodes_;
};

// Matches the report that a login has succeeded, which comes before the first map: no error, no
// URL left to visit and no map yet.
bool IsLoggedInWithoutMap(const Status& s) { return !s.Err && s.LoggedIn && !s.NetMap && s.URL.empty(); }

TEST_F(AutoAgainstServer, LoginDuringTryLoginRestartsOnlyTheMap) {
  StartServer();
  // A silent rule leaves the register request without an answer, which keeps the login attempt in
  // progress while the second Login arrives.
  AddRule(R"({"path": "/machine/register", "action": {"type": "silent"}})");
  AutoNode& n = NewNode("a");
  n.c->Login(controlclient::LoginDefault);
  ASSERT_TRUE(n.WaitLog("direct.TryLogin(flags=0)"));
  // The map task is parked on its newest context: one look per wake-up.
  size_t map_wakes = 0;
  for (const Time until = Time::Now().Add(kAutoWait);; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    // The task logs loggedIn=false when it looks and "context done." when it is woken. It is at
    // rest when the looks lead by one, for example three looks after two wake-ups.
    map_wakes = n.Count("[v1] mapRoutine: context done.");
    if (n.Count("[v1] mapRoutine: loggedIn=false") == map_wakes + 1) break;
    ASSERT_TRUE(Time::Now().Before(until));
  }
  n.c->Login(controlclient::LoginInteractive);
  // One more wake-up than before shows that the second Login did restart the map task.
  ASSERT_TRUE(n.WaitLog("[v1] mapRoutine: context done.", map_wakes + 1));
  // The held attempt was not cancelled: no second one, no report.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(n.Count("direct.TryLogin("), 1u);
  EXPECT_TRUE(n.obs->All().empty());
  EXPECT_FALSE(n.c->AuthCantContinue());
}

TEST_F(AutoAgainstServer, LoginDuringAURLWaitCancelsItAndStartsAfresh) {
  StartServer();
  AutoNode& n = NewNode("a");
  n.c->Login(controlclient::LoginDefault);
  // Without an auth key the login needs a visit to a URL, and the client reports that URL while it
  // is not yet logged in.
  const int first = n.obs->WaitFor([](const Status& s) { return !s.URL.empty(); });
  ASSERT_GE(first, 0);
  EXPECT_FALSE(n.obs->All()[first].LoggedIn);
  // The second Login must come while the client waits on the URL, so the test first sees that wait
  // begin.
  ASSERT_TRUE(n.WaitLog("[v1] direct.WaitLoginURL"));
  EXPECT_TRUE(n.c->AuthCantContinue());
  n.c->Login(controlclient::LoginInteractive);
  // Interactive logins log flags=2 and default ones flags=0, so this line can only come from the
  // second call.
  ASSERT_TRUE(n.WaitLog("direct.TryLogin(flags=2)"));
  // Starting at first + 1 keeps the first URL report from being found again.
  const int second = n.obs->WaitFor([](const Status& s) { return !s.URL.empty(); }, first + 1);
  ASSERT_GE(second, 0);
  // The abandoned wait reported nothing.
  for (const Status& s : n.obs->All()) EXPECT_FALSE(s.Err) << s.Err.Message();
}

TEST_F(AutoAgainstServer, AnUnchangedLoginURLBacksOff) {
  // The short follow-up wait lets the client go round the URL wait again within the test's time.
  StartServer({.followup_wait = 50 * kMillisecond});
  AutoNode& n = NewNode("a");
  n.c->Login(controlclient::LoginDefault);
  ASSERT_TRUE(n.WaitLog("login URL not changing"));
  EXPECT_TRUE(n.WaitLog("authRoutine: [v1] backoff: "));
  const auto has_url = [](const Status& s) { return !s.URL.empty(); };
  const int first = n.obs->WaitFor(has_url);
  ASSERT_GE(first, 0);
  const int again = n.obs->WaitFor(has_url, first + 1);
  ASSERT_GE(again, 0);
  // Two separate reports must carry the same URL, which is the case that the back-off is for.
  EXPECT_EQ(n.obs->All()[first].URL, n.obs->All()[again].URL);
}

TEST_F(AutoAgainstServer, ATenMinuteRetryAfterWaitsFive) {
  StartServer();
  // The rule applies once, so the first registration gets the 429 and the second reaches the real
  // handler.
  AddRule(R"({"path": "/machine/register", "times": 1,
              "action": {"type": "status", "status": 429, "headers": {"Retry-After": "600"}, "body": "slow"}})");
  // The client's waits run on this clock and pass only when the test advances it, so five minutes
  // cost no real time.
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  const std::string key = AuthKey();
  AutoNode& n = NewNode("a", [&](controlclient::Options& o) {
    o.Clock = clock;
    o.AuthKey = key;
  });
  n.c->Login(controlclient::LoginDefault);
  // The header asks for 600 seconds, which is ten minutes, but the client cuts the wait to five.
  ASSERT_TRUE(n.WaitLog("authRoutine: node registration rate limited; will retry after 5m0s"));
  const int refused = n.obs->WaitFor([](const Status& s) { return static_cast<bool>(s.Err); });
  ASSERT_GE(refused, 0);
  EXPECT_FALSE(n.obs->All()[refused].LoggedIn);
  // Moves the clock to 4m59s, where there must still be one attempt. The last second, added below,
  // then brings the second one, so the wait is pinned from both sides.
  clock->Advance(5 * kMinute - kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(n.Count("direct.TryLogin("), 1u);
  clock->Advance(kSecond);
  EXPECT_GE(n.obs->WaitFor(IsLoggedInWithoutMap), 0);
  EXPECT_EQ(n.Count("direct.TryLogin("), 2u);
}

TEST_F(AutoAgainstServer, AFailedLogoutStillLogsOut) {
  StartServer();
  const std::string key = AuthKey();
  AutoNode& n = NewNode("a", [&](controlclient::Options& o) { o.AuthKey = key; });
  n.c->Login(controlclient::LoginDefault);
  ASSERT_GE(n.obs->WaitFor(IsLoggedInWithoutMap), 0);
  EXPECT_FALSE(n.c->AuthCantContinue());
  // Added only after the login has succeeded, so the 500 hits the register request that Logout
  // sends.
  AddRule(R"({"path": "/machine/register", "action": {"type": "status", "status": 500, "body": "nope"}})");
  // Taken before Logout, so that the later wait needs a fresh line and not an old one.
  const size_t map_idle = n.Count("[v1] mapRoutine: loggedIn=false");
  auto [ctx, cancel] = WithTimeout(Background(), kAutoWait);
  const Error err = n.c->Logout(ctx);
  cancel();
  // The caller is told of the failure, with the server's status and body, although the client
  // counts as logged out from here on.
  EXPECT_EQ(err.Message(), "register request: http 500: nope");
  EXPECT_TRUE(n.c->AuthCantContinue());
  // No poll with the forgotten identity: the map task waits logged out.
  EXPECT_TRUE(n.WaitLog("[v1] mapRoutine: loggedIn=false", map_idle + 1));
  EXPECT_EQ(n.Count("authRoutine-wantout"), 0u);
  EXPECT_EQ(n.Count("privateNodeKey is zero"), 0u);
}

TEST_F(AutoAgainstServer, TwoNodesSeeEachOtherInOrderAndAHostChangeArrives) {
  StartServer();
  const std::string key = AuthKey();
  auto with_key = [&](controlclient::Options& o) { o.AuthKey = key; };
  AutoNode& a = NewNode("alpha", with_key);
  a.c->Login(controlclient::LoginDefault);
  // Alpha has its map before beta starts, so it is already registered when beta asks for its
  // peers.
  ASSERT_GE(a.obs->WaitFor([](const Status& s) { return s.NetMap != nullptr; }), 0);
  AutoNode& b = NewNode("beta", with_key);
  b.c->Login(controlclient::LoginDefault);

  // Builds a predicate for one host name. The inner lambda copies host, since it is used after
  // this call has returned.
  auto lists = [](const std::string& host) {
    return [host](const Status& s) {
      if (!s.NetMap || !s.NetMap->Peers) return false;
      for (const corvcfg::NodeView& p : *s.NetMap->Peers) {
        if (p->Hostinfo.Valid() && p->Hostinfo->Hostname == host) return true;
      }
      return false;
    };
  };
  const int success = b.obs->WaitFor(IsLoggedInWithoutMap);
  const int map = b.obs->WaitFor(lists("alpha"));
  ASSERT_GE(success, 0);
  // The indexes follow the order of the reports, so this checks that beta reported its login
  // before the map that lists alpha.
  ASSERT_GT(map, success);
  const Status got = b.obs->All()[map];
  EXPECT_TRUE(got.LoggedIn);
  EXPECT_TRUE(got.InMapPoll);
  ASSERT_TRUE(got.Persist.Valid());
  // The map must belong to the key that the client keeps: its node key is the public half of the
  // stored private one.
  EXPECT_EQ(got.NetMap->NodeKey, got.Persist->PrivateNodeKey.Public());

  // Logging in sent one lite update already.
  ASSERT_TRUE(a.WaitLog("successful lite map update"));
  // The baseline is read after the login's own update is logged; otherwise that update could be
  // counted as the one for the host change.
  const size_t lite = a.Count("successful lite map update");
  corvcfg::Hostinfo hi;
  hi.Hostname = "alpha2";
  hi.BackendLogID = "backend-log-alpha";
  a.c->SetHostinfo(hi);
  EXPECT_GE(b.obs->WaitFor(lists("alpha2"), map + 1), 0);
  EXPECT_TRUE(a.WaitLog("successful lite map update", lite + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still lite + 1 after a pause: one host change sends one update, not two.
  EXPECT_EQ(a.Count("successful lite map update"), lite + 1);
}

TEST_F(AutoAgainstServer, PauseEndsThePollAndUnpauseResumesIt) {
  StartServer();
  const std::string key = AuthKey();
  AutoNode& n = NewNode("a", [&](controlclient::Options& o) { o.AuthKey = key; });
  n.c->Login(controlclient::LoginDefault);
  const auto has_map = [](const Status& s) { return s.NetMap != nullptr; };
  const int first = n.obs->WaitFor(has_map);
  ASSERT_GE(first, 0);
  n.c->SetPaused(true);
  // The poll must have seen the pause before the test goes on, or the unpause could overtake it.
  ASSERT_TRUE(n.WaitLog("mapRoutine: paused"));
  EXPECT_TRUE(n.WaitLog("mapRoutine: awaiting unpause"));
  EXPECT_TRUE(n.WaitLog("updateRoutine: awaiting unpause"));
  // A poll ended by pausing is no failure: no report, no back-off.
  EXPECT_EQ(n.Count("mapRoutine: [v1] backoff"), 0u);
  n.c->SetPaused(false);
  EXPECT_GE(n.obs->WaitFor(has_map, first + 1), 0);
  for (const Status& s : n.obs->All()) EXPECT_FALSE(s.Err) << s.Err.Message();
}

// For ThreadSanitizer: every entry point races the tasks and a live poll,
// and Shutdown lands in the middle.
TEST_F(AutoAgainstServer, ConcurrentCallsRaceALivePollAndShutdown) {
  StartServer();
  const std::string key = AuthKey();
  AutoNode& n = NewNode("racer", [&](controlclient::Options& o) { o.AuthKey = key; });
  n.c->Login(controlclient::LoginDefault);
  ASSERT_GE(n.obs->WaitFor([](const Status& s) { return s.NetMap != nullptr; }), 0);

  // Atomic because the tasks read it while the test thread sets it.
  std::atomic<bool> stop{false};
  std::vector<Task> tasks;
  tasks.push_back(Go("pauser", [&] {
    for (int i = 0; i < 200 && !stop; i++) {
      n.c->SetPaused(i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Leaves the client unpaused whichever way the loop ended, as its last turn, with i at 199,
    // also does.
    n.c->SetPaused(false);
  }));
  tasks.push_back(Go("login", [&] {
    for (int i = 0; i < 6 && !stop; i++) {
      // Even rounds log in by default and odd ones interactively, and each is followed by a logout
      // and another login.
      n.c->Login(i % 2 ? controlclient::LoginInteractive : controlclient::LoginDefault);
      auto [ctx, cancel] = WithTimeout(Background(), kAutoWait);
      (void)n.c->Logout(ctx);
      cancel();
      n.c->Login(controlclient::LoginDefault);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }));
  tasks.push_back(Go("hostinfo", [&] {
    for (int i = 0; i < 300 && !stop; i++) {
      corvcfg::Hostinfo hi;
      // The name changes on every round, from racer0 to racer1 to racer2 and back, and the port
      // below runs from 1000 to 1299, so each call brings something new.
      hi.Hostname = Sprintf("racer%d", i % 3);
      hi.BackendLogID = "backend-log-racer";
      n.c->SetHostinfo(hi);
      n.c->UpdateEndpoints({corvcfg::Endpoint{.Addr = netip::AddrPort(netip::MustParseAddr("192.0.2.1"),
                                                                      static_cast<uint16_t>(1000 + i))}});
      n.c->SetDiscoPublicKey(key::DiscoPublic());
      (void)n.c->AuthCantContinue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }));
  // The pauser sleeps for 200 ms in all and the hostinfo task for 300, so a shutdown after 150 ms
  // normally lands while both are still calling.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  n.c->Shutdown();
  stop = true;
  // The tasks hold references to stop and n, so they must end before the test's locals go away.
  for (Task& t : tasks) t.Join();
  // A call after Shutdown is answered with the closed error and does not start a logout.
  EXPECT_EQ(n.c->Logout(Background()), controlclient::ErrClientClosed());
  // The shutdown is logged once, even with the other calls racing it.
  EXPECT_EQ(n.Count("Client.Shutdown done."), 1u);
}

}  // namespace
}  // namespace halvern::devcontrol
