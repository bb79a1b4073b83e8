// The engine's coordination client polling the map, answering pings and
// debug orders, and sending side requests against the server in-process,
// over loopback TCP. The client runs on a fake clock, so the watchdog and
// ordered sleeps move only when a test says; the script makes the server
// misbehave and records what it was sent.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/basetest/temp_dir.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/direct_test_util.h"
#include "control/controlclient/map_request.h"
#include "control/controlclient/ping.h"
#include "control/controlclient/side_requests.h"
#include "devnet/control/admin.h"
#include "devnet/control/client_test_util.h"
#include "devnet/control/server.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "health/health.h"
#include "hostinfo/hostinfo.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "platform/nstest/nstest.h"
#include "qvtime/fake_clock.h"
#include "types/wire/codec.h"
#include "util/eventbus/eventbus.h"

namespace halvern::devcontrol {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Only guards against a hang.
constexpr Duration kMapTestTimeout = 60 * kSecond;
// HandleAdmin gets this both as its token argument and inside the bearer header, so the two uses
// have to stay the same string.
const std::string kMapAdminToken(64, 'm');

// Receives maps and mutations; every delta is applied.
class MapTestUpdater final : public controlclient::NetmapUpdater, public controlclient::NetmapDeltaUpdater {
 public:
  // The send's result is dropped, so the poll goes on whether or not a test ever reads the map.
  // The 256 slots are far more than a test here fills.
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override { (void)maps.TrySend(std::move(nm)); }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    (void)deltas.TrySend(muts);
    return true;
  }
  Chan<std::shared_ptr<const netmap::NetworkMap>> maps{256};
  Chan<std::vector<netmap::NodeMutation>> deltas{256};
};

// Answers each ping with the same fixed result and notes what it was asked. One ping request can
// name several types, so the list is locked and its order is not something a test may rely on.
class MapTestPinger final : public controlclient::Pinger {
 public:
  Result<ipnstate::PingResult> Ping(const Context&, const netip::Addr& ip, const corvcfg::PingType& type,
                                    int size) override {
    {
      MutexLock lk(mu);
      calls.push_back(type.str() + " " + ip.String() + " " + std::to_string(size));
    }
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.NodeName = "peer";
    // A quarter has an exact binary form, so the value can be compared with plain equality after
    // its trip through JSON.
    r.LatencySeconds = 0.25;
    // Set so that a test can show this field is left out of the body the client posts.
    r.PeerAPIURL = "http://not-carried";
    return r;
  }
  std::vector<std::string> Calls() {
    MutexLock lk(mu);
    return calls;
  }
  Mutex mu;
  std::vector<std::string> calls HV_GUARDED_BY(mu);
};

// Holds the last plan the client stored. Load returns null until the first Store, which is how a
// test tells that a plan was ignored.
class MapTestDialPlan final : public controlclient::ControlDialPlanner {
 public:
  std::shared_ptr<const corvcfg::ControlDialPlan> Load() const override {
    MutexLock lk(mu);
    return plan;
  }
  void Store(std::shared_ptr<const corvcfg::ControlDialPlan> p) override {
    MutexLock lk(mu);
    plan = std::move(p);
  }
  mutable Mutex mu;
  std::shared_ptr<const corvcfg::ControlDialPlan> plan HV_GUARDED_BY(mu);
};

// What the client logged and the URLs it asked the browser to open.
struct MapTestLog {
  // One mutex and one condition variable serve both lists. A waiter can therefore be woken by an
  // addition to the other list and has to check its own condition again.
  Mutex mu;
  CondVar cv;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
  std::vector<std::string> opened HV_GUARDED_BY(mu);
};

// The stream bytes of one message holding json.
std::string MapFrame(std::string_view json) { return Server::FrameMessage(json); }

// A raw map-stream rule answering with bytes.
std::string MapRawRule(std::string_view bytes, bool hold = false) {
  // Marshalling bytes gives a JSON string with its quotes, which is why the format below has a
  // bare %s after "base64". The four bytes 00 00 00 10 become "AAAAEA==", quotes included.
  std::string b64 = *wire::Marshal(wire::Bytes(bytes.begin(), bytes.end()));
  // With "times":1 the rule serves a single map request, so a later poll in the same test needs a
  // rule of its own or gets the server's normal answer. With hold the stream stays open and silent
  // after the bytes instead of ending.
  return Sprintf(R"({"path":"/machine/map","times":1,"action":{"type":"raw","base64":%s%s}})", b64,
                 hold ? R"(,"hold":true)" : "");
}

// The first two fields of statm are the total and the resident size, both in pages, hence the
// multiplication: 3 resident pages of 4096 bytes give 12288. If the file cannot be opened the
// result is 0.
int64_t MapRSSBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Gives each test its own folder, in-process server and client options. The client is built from
// opts_ on the first call of D(), so options have to be set before that or before Register, which
// calls it. A poll runs on its own task, hands maps and deltas to updater_ and leaves its final
// error in poll_done_.
class DirectMap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // Run yields an error when the tool cannot be run, and Sql depends on that tool. TearDown
    // still runs after a skip, so it has to cope with a server that never started and with no
    // clients.
    if (nstest::Run({"sqlite3", "-version"}, &out)) GTEST_SKIP() << "no sqlite3 tool";
    auto script = std::make_shared<Script>();
    // Recorded reads back what is kept here, and the tests judge the client's requests by it.
    script->SetRecording(true);
    // No keep-alives: a quiet stream stays quiet.
    Result<LoopbackServer> srv = LoopbackServer::Start(dir_, {.keepalive = kHour, .script = script});
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_ = std::move(*srv);
    // Reusable because RegisterOther logs a second machine in with the same key, and some tests
    // build the client anew. Preauthorized because Register expects to finish without a page to
    // visit.
    Result<NewAuthKey> k = srv_.server->CreateAuthKey("alice@devnet", {.Reusable = true, .Preauthorized = true});
    ASSERT_TRUE(k.ok());
    auth_key_ = k->Key;

    opts_ = controlclient::testutil::DirectOptions(srv_.url, machine_, dialer_, bus_, "box", "backend-log-id");
    opts_.Clock = clock_;
    opts_.HealthTracker = tracker_;
    opts_.Pinger = pinger_;
    opts_.DialPlan = dial_plan_;
    opts_.PopBrowserURL = [this](const std::string& u) {
      MutexLock lk(log_->mu);
      log_->opened.push_back(u);
      log_->cv.SignalAll();
    };
    // Logging in with a key is what lets TryLogin finish on its own. RegisterOther passes the same
    // one.
    opts_.AuthKey = auth_key_;
    opts_.Logf = logger::FromLines([log = log_](std::string_view line) {
      MutexLock lk(log->mu);
      log->lines.emplace_back(line);
      log->cv.SignalAll();
    });
  }

  void TearDown() override {
    // The poll task uses the first client, updater_ and poll_done_, so it has to be cancelled and
    // joined before the clients are closed and the server stops.
    StopPoll();
    for (auto& d : directs_) EXPECT_FALSE(d->Close());
    directs_.clear();
    srv_.Stop();
    // The contexts from Ctx are released last, when no call can still be waiting on them.
    for (CancelFunc& c : cancels_) c();
  }

  controlclient::Direct& D() {
    // The client under test is always element 0. RegisterOther appends to the same list, so D() or
    // Register has to come first, or the second node would take its place. Clearing directs_ makes
    // the next call build a new client from the current opts_.
    if (directs_.empty()) directs_.push_back(*controlclient::NewDirect(opts_));
    return *directs_[0];
  }
  Context Ctx() {
    auto [ctx, cancel] = WithTimeout(Background(), kMapTestTimeout);
    // The cancel function is kept until TearDown, since calling it here would end the context
    // before the caller could use it.
    cancels_.push_back(cancel);
    return ctx;
  }
  void Register() {
    Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginDefault);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    // An empty URL means that the login is complete and no page has to be visited.
    ASSERT_EQ(*url, "");
  }
  // Registers a second node, "other", with its own machine key; null when its
  // login fails (the failure is recorded).
  controlclient::Direct* RegisterOther() {
    // Starts from the first client's options and replaces what makes a node distinct: machine key,
    // bus, health tracker, log and host information. The clock, the dialer and the server's
    // address stay shared.
    controlclient::Options ob = opts_;
    const key::MachinePrivate machine_b = key::NewMachine();
    // The key is captured by value, as the local variable is gone by the time the client asks for
    // it later.
    ob.GetMachinePrivateKey = [machine_b] { return Result<key::MachinePrivate>(machine_b); };
    ob.Bus = eventbus::Bus::New();
    ob.HealthTracker = health::Tracker();
    // Discarded so that WaitLog and LogCount see the first client's lines alone.
    ob.Logf = logger::Discard;
    ob.AuthKey = auth_key_;
    corvcfg::Hostinfo hb;
    hb.Hostname = "other";
    hb.BackendLogID = "other-log-id";
    ob.Hostinfo = hb;
    directs_.push_back(*controlclient::NewDirect(ob));
    Result<std::string> url = directs_.back()->TryLogin(Ctx(), controlclient::LoginDefault);
    if (!url.ok()) {
      ADD_FAILURE() << url.error().Message();
      return nullptr;
    }
    return directs_.back().get();
  }
  // Looks the key up in the server's store, not in the client. An unknown key is recorded as a
  // failure and gives a default ID, so the test goes on.
  corvcfg::NodeID NodeIDOf(const key::NodePublic& k) {
    Result<NodeRecord> n = srv_.store->NodeByNodeKey(k);
    EXPECT_TRUE(n.ok());
    return n.ok() ? n->ID : corvcfg::NodeID();
  }
  // Goes by the client's current node key, which a logout clears. A test that logs out has to take
  // the ID beforehand.
  corvcfg::NodeID SelfID() { return NodeIDOf(D().GetPersist()->PrivateNodeKey.Public()); }

  // Starts the long poll on a task; its result arrives in poll_done_.
  void StartPoll() {
    auto [ctx, cancel] = WithCancel(Background());
    poll_cancel_ = cancel;
    // The context is copied into the task, because the local one ends with this method. The task
    // also uses the fixture itself, so it must be joined before the fixture goes away.
    poll_ = Go("map-test-poll", [this, ctx = ctx] { (void)poll_done_.TrySend(D().PollNetMap(ctx, updater_)); });
  }
  void StopPoll() {
    // TearDown calls this for every test, also for those that never polled, whose cancel function
    // is still empty. Calling it again after the poll has ended is expected too.
    if (poll_cancel_) poll_cancel_();
    poll_.Join();
  }
  // The poll's result; fails the test when it does not end in time.
  Error PollResult() {
    // The timeout runs on real time, not on the fake clock, so a stuck poll still ends the wait.
    // Select gives the position of the case that was ready: 0 is the poll's result, 1 the timeout.
    // The other waiting helpers work the same way.
    auto [ctx, cancel] = WithTimeout(Background(), kMapTestTimeout);
    Error err;
    const int which = Select(Recv(poll_done_, &err), Recv(ctx.Done()));
    cancel();
    if (which != 0) {
      ADD_FAILURE() << "the poll did not end";
      return Error::New("hung");
    }
    return err;
  }
  // Moves the client's clock on by the watchdog's time until the poll ends:
  // a step taken before the watchdog was last reset is followed by another.
  Error AdvanceUntilPollEnds() {
    // Each round moves the fake clock by one whole watchdog period and then allows 200 ms of real
    // time for the poll to react. A hundred rounds bound the wait at about 20 seconds.
    for (int i = 0; i < 100; ++i) {
      clock_->Advance(controlclient::kMapWatchdogTimeout);
      auto [ctx, cancel] = WithTimeout(Background(), 200 * kMillisecond);
      Error err;
      const int which = Select(Recv(poll_done_, &err), Recv(ctx.Done()));
      cancel();
      if (which == 0) return err;
    }
    ADD_FAILURE() << "the poll did not end";
    return Error::New("hung");
  }
  // Takes the result and joins the task, so that the next call can start a new poll with
  // poll_done_ empty.
  Error PollOnce() {
    StartPoll();
    Error err = PollResult();
    poll_.Join();
    return err;
  }
  // Maps come in the order the poll delivered them, one per call. On a timeout the failure is
  // recorded and the result is null, so callers check the pointer before they use it.
  std::shared_ptr<const netmap::NetworkMap> NextMap() {
    auto [ctx, cancel] = WithTimeout(Background(), kMapTestTimeout);
    std::shared_ptr<const netmap::NetworkMap> nm;
    const int which = Select(Recv(updater_.maps, &nm), Recv(ctx.Done()));
    cancel();
    EXPECT_EQ(which, 0) << "no network map";
    return nm;
  }
  // The poll's first map, once the server counts the poll among those that
  // admin pushes reach (it joins them just after its first message).
  std::shared_ptr<const netmap::NetworkMap> FirstMap() {
    std::shared_ptr<const netmap::NetworkMap> nm = NextMap();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // There is nothing to wait on for the count, so it is read again each millisecond. A push made
    // while it is still 0 would miss this poll.
    while (srv_.server->PollCount() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(srv_.server->PollCount(), 0u);
    return nm;
  }
  // On a timeout the failure is recorded and the list is empty, so a loop over it simply does
  // nothing.
  std::vector<netmap::NodeMutation> NextDelta() {
    auto [ctx, cancel] = WithTimeout(Background(), kMapTestTimeout);
    std::vector<netmap::NodeMutation> muts;
    const int which = Select(Recv(updater_.deltas, &muts), Recv(ctx.Done()));
    cancel();
    EXPECT_EQ(which, 0) << "no mutations";
    return muts;
  }

  // Waits until the client logged a line containing text `count` times.
  void WaitLog(std::string_view text, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MutexLock lk(log_->mu);
    for (;;) {
      // Counts lines, not occurrences: a line that holds the text twice adds one. Lines are never
      // cleared, so the count runs from the start of the test, and waiting for a second occurrence
      // takes a count of 2, not another wait for 1.
      int n = 0;
      for (const std::string& l : log_->lines) n += l.find(text) != std::string::npos;
      if (n >= count) return;
      // The wait gives up the lock while it sleeps, which lets the client's log function append.
      // When the deadline passes, the loop ends and the whole log goes into the failure message.
      if (!log_->cv.WaitUntil(log_->mu, deadline)) break;
    }
    ADD_FAILURE() << "never logged " << text << " x" << count << "\n" << LogLocked();
  }
  // Waits until the browser was asked to open `count` URLs.
  std::vector<std::string> WaitOpened(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MutexLock lk(log_->mu);
    // A count of 0 returns at once with what has been opened so far, which a test uses to read the
    // list after a marker. The result is every URL since the start, not just the new ones.
    while (log_->opened.size() < count) {
      if (!log_->cv.WaitUntil(log_->mu, deadline)) {
        ADD_FAILURE() << "opened only " << log_->opened.size();
        break;
      }
    }
    return log_->opened;
  }
  std::string Log() {
    MutexLock lk(log_->mu);
    return LogLocked();
  }
  // For callers that already hold the lock, such as WaitLog when it reports a failure. Log takes
  // the lock and then calls this.
  std::string LogLocked() HV_REQUIRES(log_->mu) {
    std::string all;
    for (const std::string& l : log_->lines) all += l + "\n";
    return all;
  }
  int LogCount(std::string_view text) {
    MutexLock lk(log_->mu);
    int n = 0;
    for (const std::string& l : log_->lines) n += l.find(text) != std::string::npos;
    return n;
  }

  void AddRule(const std::string& json) {
    // A rule that does not parse is a mistake in the test itself, so the JSON is printed along
    // with the error.
    Result<ScriptRule> r = ParseScriptRule(json);
    ASSERT_TRUE(r.ok()) << r.error().Message() << "\n" << json;
    srv_.server->script().Add(std::move(*r));
  }
  // Matches by prefix, so "/ping/" gathers every ping whatever its ID, while a full path picks out
  // one kind of request. The order is that of the recording.
  std::vector<ScriptRequest> Recorded(std::string_view path_prefix) {
    std::vector<ScriptRequest> out;
    for (ScriptRequest& r : srv_.server->script().Recorded()) {
      if (r.path.starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Sends msg as it is to the node's polls through the admin call.
  void Push(corvcfg::NodeID id, const std::string& msg_json) {
    // Calls the admin handler directly, without going over TCP. A status of 200 shows that the
    // push was accepted, not that the client has handled it; PushMarker is for that.
    const auto [status, body] = HandleAdmin(*srv_.server, kMapAdminToken, "POST",
                                            Sprintf("/admin/nodes/%d/map-response", id.value()), msg_json,
                                            "Bearer " + kMapAdminToken);
    EXPECT_EQ(status, 200) << body;
  }
  // Pushes a PopBrowserURL marker and waits until the client handled it:
  // every message pushed before it has been handled too.
  void PushMarker(corvcfg::NodeID id) {
    // Each marker has a number of its own, as the client does not open the same URL twice in a row
    // and a repeated marker would never show up. A marker also becomes the last URL the client has
    // seen, which matters to tests of that rule.
    const std::string u = Sprintf("https://marker.test/%d", ++markers_);
    Push(id, Sprintf(R"({"PopBrowserURL":%q})", u));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MutexLock lk(log_->mu);
    // Searches the whole list, because URLs pushed by the test itself may stand before the marker.
    while (std::find(log_->opened.begin(), log_->opened.end(), u) == log_->opened.end()) {
      if (!log_->cv.WaitUntil(log_->mu, deadline)) {
        ADD_FAILURE() << "marker " << u << " never handled";
        return;
      }
    }
  }
  // Reads the database through a separate read-only process, so a test sees what the server really
  // stored. The tool separates columns with "|" and ends each row with a newline, as in "a|b\n".
  std::string Sql(const std::string& query) {
    std::string out;
    Error err = nstest::Run({"sqlite3", "-readonly", dir_ + "/control.db", query}, &out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  // Declared ahead of dir_, which is built from it, and ahead of the server, so that the folder is
  // destroyed after everything that uses it.
  const basetest::TempDir state_{"devcontrol-map"};
  const std::string dir_ = state_.str();
  std::string auth_key_;
  LoopbackServer srv_;
  const key::MachinePrivate machine_ = key::NewMachine();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  // Starts at the real time and then stands still until a test advances it, so it falls behind
  // real time as the test runs.
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New(Time::Now());
  // Built from bus_ and clock_, so it has to be declared after both.
  health::Tracker tracker_ = health::NewTracker(bus_, clock_);
  std::shared_ptr<MapTestPinger> pinger_ = std::make_shared<MapTestPinger>();
  std::shared_ptr<MapTestDialPlan> dial_plan_ = std::make_shared<MapTestDialPlan>();
  std::shared_ptr<qvdial::Dialer> dialer_ = std::make_shared<qvdial::Dialer>();
  controlclient::Options opts_;
  std::vector<std::shared_ptr<controlclient::Direct>> directs_;
  std::vector<CancelFunc> cancels_;
  MapTestUpdater updater_;
  Task poll_;
  CancelFunc poll_cancel_;
  // Has one slot. A test that polls twice has to take the first result before the second poll
  // ends, as a send into a full channel is not retried.
  Chan<Error> poll_done_{1};
  int markers_ = 0;
  // Shared with the client's log function, which ping answers on detached
  // tasks may still call after the test ends.
  std::shared_ptr<MapTestLog> log_ = std::make_shared<MapTestLog>();
};

// ---- framing ----

TEST_F(DirectMap, BadStreamsEndThePoll) {
  Register();
  // Whole here; the last case below drops its final byte, so the announced length promises one
  // byte more than arrives.
  const std::string keep_alive = MapFrame(R"({"KeepAlive":true})");
  struct Case {
    std::string rule;
    std::string want;  // a part of the error
  };
  // The limit in the first case is 256 * 1024 * 1024 = 268,435,456 bytes, and the announced length
  // is one more. The next test takes the limit itself, which is still allowed.
  const Case cases[] = {
      {R"({"path":"/machine/map","times":1,"action":{"type":"raw","kind":"bad-length"}})",
       "map response message size 268435457 exceeds max 268435456"},
      {R"({"path":"/machine/map","times":1,"action":{"type":"raw","kind":"zero-length"}})", ""},
      {R"({"path":"/machine/map","times":1,"action":{"type":"raw","kind":"broken-zstd"}})", ""},
      {R"({"path":"/machine/map","times":1,"action":{"type":"raw","kind":"oversized"}})", ""},
      {MapRawRule(MapFrame("{\"Node\":")), "response: "},
      // The stream ends inside a message.
      {MapRawRule(keep_alive.substr(0, keep_alive.size() - 1)), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty script, so a rule left over from the case before cannot
    // answer this poll.
    srv_.server->script().Clear();
    AddRule(c.rule);
    Error err = PollOnce();
    EXPECT_TRUE(err) << c.rule;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.rule;
    // That text would mean that the broken message had been taken for a proper response that
    // merely has no node.
    EXPECT_THAT(err.Message(), Not(HasSubstr("lacked node"))) << c.rule;
  }
  // Checked once for all cases: none of the broken streams may hand a map to the updater.
  EXPECT_EQ(updater_.maps.Len(), 0u);
}

// The last byte, 0x10, counts 16 * 16,777,216 = 268,435,456, exactly the limit, so the client has
// to accept the length and wait for a body that never comes. The string is built with an explicit
// size of 4 because its first byte is zero, which would otherwise end it at once.
TEST_F(DirectMap, LargestLengthThenSilenceCostsNoMemoryAndEndsByTheWatchdog) {
  Register();
  // 268,435,456, little-endian, and nothing more.
  AddRule(MapRawRule(std::string("\x00\x00\x00\x10", 4), true));
  // Measured after the login, so that what the login needs is not counted.
  const int64_t rss0 = MapRSSBytes();
  StartPoll();
  Error err = AdvanceUntilPollEnds();
  EXPECT_TRUE(Is(err, ErrContextCanceled())) << err.Message();
  // A cancelled context alone does not say who cancelled it, as StopPoll gives the same kind of
  // error. This line shows that it was the watchdog.
  EXPECT_THAT(Log(), HasSubstr("map response long-poll timed out!"));
  // 16 MiB is a sixteenth of the announced 256 MiB. It leaves room for ordinary growth but not for
  // a buffer of the full size being filled in advance.
  EXPECT_LT(MapRSSBytes() - rss0, int64_t{16} << 20);
}

TEST_F(DirectMap, SilenceAfterAMapEndsThePollAfter120Seconds) {
  Register();
  StartPoll();
  // Waiting for the map first makes sure that the silence begins after a working stream, not
  // before the first message.
  std::shared_ptr<const netmap::NetworkMap> nm = NextMap();
  ASSERT_TRUE(nm);
  Error err = AdvanceUntilPollEnds();
  EXPECT_TRUE(Is(err, ErrContextCanceled())) << err.Message();
  EXPECT_EQ(LogCount("map response long-poll timed out!"), 1);
}

// ---- keep-alives ----

TEST_F(DirectMap, RepeatedKeepAlivesAreRecognisedByTheirBytes) {
  Register();
  // The raw answer does not come from the server's own map code, so it has to name the client's
  // node and key itself.
  const std::string node_key = D().GetPersist()->PrivateNodeKey.Public().String();
  const std::string full =
      Sprintf(R"({"Node":{"ID":7,"StableID":"n7","Name":"box.devnet.corvnet.invalid.","Key":%q}})", node_key);
  const std::string ka = MapFrame(R"({"KeepAlive":true})");
  // A map of the same compressed length as the keep-alive.
  const std::string same_len = MapFrame(R"({"Domain":"abcde"})");
  // Equal length is the point of the test: a client that went by length alone would take this map
  // for another keep-alive and drop it.
  ASSERT_EQ(same_len.size(), ka.size());
  std::vector<int64_t> decodes;
  Mutex decodes_mu;
  // The hook is called when a map session ends, on the poll's task, hence the mutex. It has to be
  // set before the first poll to see both sessions.
  D().SetMapSessionDoneHookForTest([&](int64_t n) {
    MutexLock lk(decodes_mu);
    decodes.push_back(n);
  });

  // Four messages are sent but three decoded: the map, the first keep-alive and the last map. The
  // second keep-alive has the same bytes as the first and is recognised without decoding.
  AddRule(MapRawRule(MapFrame(full) + ka + ka + same_len));
  Error err = PollOnce();
  // The stream stops between two messages, which gives a plain EOF. A stream that stops inside one
  // gives "unexpected EOF".
  EXPECT_TRUE(Is(err, netio::ErrEOF())) << err.Message();
  // The keep-alives produce no maps, so the second map taken here is the one that sets the domain.
  std::shared_ptr<const netmap::NetworkMap> first = NextMap(), second = NextMap();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->Domain, "abcde");

  // The first message may not be a keep-alive followed by a map without Node.
  AddRule(MapRawRule(ka + same_len));
  err = PollOnce();
  EXPECT_EQ(err.Message(), "initial MapResponse lacked node");
  EXPECT_THAT(Log(), HasSubstr("initial MapResponse lacked Node"));
  MutexLock lk(decodes_mu);
  // Full map, one keep-alive, the map; then the keep-alive and the map.
  EXPECT_THAT(decodes, ElementsAre(3, 2));
}

// ---- what a map response asks for besides the map ----

TEST_F(DirectMap, BrowserEventsAndDialPlan) {
  Register();
  // Subscribed before the poll starts, so that the events of the first map cannot be missed.
  std::shared_ptr<eventbus::Client> watch = bus_->Client("map-test-watch");
  auto times = eventbus::Subscribe<controlclient::ControlTime>(watch);
  auto updates = eventbus::Subscribe<controlclient::AutoUpdate>(watch);
  auto versions = eventbus::Subscribe<corvcfg::ClientVersion>(watch);
  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"map","fields":{
      "ControlTime":"2030-01-02T03:04:05Z","DefaultAutoUpdate":false,
      "ClientVersion":{"LatestVersion":"9.9.9","Notify":true},
      "ControlDialPlan":{"Candidates":[{"IP":"127.0.0.9","Priority":3}]},
      "PopBrowserURL":"https://a.test/"}}})");
  StartPoll();
  ASSERT_TRUE(FirstMap());
  const corvcfg::NodeID self = SelfID();

  // One client receives its events in the order they were published.
  corvcfg::ClientVersion cv;
  // The reads below follow that order: client version, control time, auto-update. Keep to it when
  // adding another event.
  ASSERT_EQ(Select(Recv(versions->Events(), &cv), Recv(Ctx().Done())), 0);
  EXPECT_EQ(cv.LatestVersion, "9.9.9");
  EXPECT_TRUE(cv.Notify);
  controlclient::ControlTime ct;
  ASSERT_EQ(Select(Recv(times->Events(), &ct), Recv(Ctx().Done())), 0);
  EXPECT_EQ(ct.ClientID, D().controlClientID());
  // 2030-01-02 begins at 1,893,542,400 seconds, and 03:04:05 adds 11,045, which makes
  // 1,893,553,445.
  EXPECT_EQ(ct.Value.Unix(), Time::Unix(1893553445, 0).Unix());
  EXPECT_THAT(Log(), HasSubstr(R"({"controltime":"2030-01-02T03:04:05Z"})"));
  controlclient::AutoUpdate au;
  ASSERT_EQ(Select(Recv(updates->Events(), &au), Recv(Ctx().Done())), 0);
  EXPECT_FALSE(au.Value);  // the deprecated field
  EXPECT_EQ(au.ClientID, D().controlClientID());
  ASSERT_TRUE(dial_plan_->Load());
  ASSERT_EQ(dial_plan_->Load()->Candidates->size(), 1u);
  EXPECT_EQ((*dial_plan_->Load()->Candidates)[0].Priority, 3);
  EXPECT_THAT(Log(), HasSubstr("netmap: got new dial plan from control"));

  // The capability, read value by value.
  for (const char* v : {"[true]", "[false]", R"(["soon"])"}) {
    const auto [status, body] =
        HandleAdmin(*srv_.server, kMapAdminToken, "POST", Sprintf("/admin/nodes/%d/attributes", self.value()),
                    Sprintf(R"({"default-auto-update":%s})", v), "Bearer " + kMapAdminToken);
    ASSERT_EQ(status, 200) << body;
    // Makes sure that the client has handled this value before the next one replaces it on the
    // server.
    PushMarker(self);
  }
  // The three values give two events: true, then false. The third is a string, not a boolean, and
  // shows up in the log alone.
  ASSERT_EQ(Select(Recv(updates->Events(), &au), Recv(Ctx().Done())), 0);
  EXPECT_TRUE(au.Value);
  ASSERT_EQ(Select(Recv(updates->Events(), &au), Recv(Ctx().Done())), 0);
  EXPECT_FALSE(au.Value);
  EXPECT_THAT(Log(), HasSubstr(R"(netmap: [unexpected] unknown default-auto-update in CapMap: "\"soon\"")"));

  // The browser opens once per URL in a row.
  for (const char* u : {"https://a.test/", "https://b.test/", "https://b.test/", "https://a.test/"}) {
    Push(self, Sprintf(R"({"PopBrowserURL":%q})", u));
  }
  PushMarker(self);
  // The marker before this has been handled, so the list is complete and no waiting is needed. The
  // last URL before the four pushes was a marker, so the first a.test opens again; the second
  // b.test follows its equal and is dropped.
  std::vector<std::string> opened = WaitOpened(0);
  // Markers are taken out, since they are there for the waiting and not for the rule being tested.
  opened.erase(std::remove_if(opened.begin(), opened.end(),
                              [](const std::string& u) { return u.starts_with("https://marker.test/"); }),
               opened.end());
  // The first map's, then (after markers, which are other URLs) one per run.
  EXPECT_THAT(opened, ElementsAre("https://a.test/", "https://a.test/", "https://b.test/", "https://a.test/"));
  watch->Close();
}

// The emulator is recognised once per process, so a child process of its
// own plays it.
TEST_F(DirectMap, DialPlansAreIgnoredInTheBrowserEmulator) {
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // with its own server and folder. A plain fork would copy a process that already has threads
  // running. The hook is registered in the child alone, so the other tests do not see it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"map","fields":{
      "ControlDialPlan":{"Candidates":[{"IP":"127.0.0.9"}]}}}})");
  EXPECT_EXIT(
      {
        hostinfo::RegisterHostinfoNewHook([](corvcfg::Hostinfo& hi) { hi.DeviceModel = "copy-v86"; });
        Register();
        StartPoll();
        const bool got_map = NextMap() != nullptr;
        const bool ignored = got_map && controlclient::ignoreDialPlan() && !dial_plan_->Load();
        // _exit runs no destructors: the child's own state folder goes here.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        _exit(ignored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- lite updates and what every request carries ----

TEST_F(DirectMap, LiteUpdatesAndRefusals) {
  // Static, so that running the test again in the same process does not register the code a second
  // time.
  static const health::Warnable* flagged = health::Register({
      .Code = "map-test-flagged",
      .Title = "flagged",
      .Text = health::StaticMessage("flagged"),
      .Severity = "low",
      .MapDebugFlag = "zz-map-test-flag",
  });
  // Set before Register, since that builds the client from these options.
  opts_.DebugFlags = {"opt-flag"};
  Register();
  tracker_.SetRouterHealth(Error::New("router broke"));
  tracker_.SetUnhealthy(flagged, {});
  std::vector<int64_t> sessions;
  // Stays empty as long as no map session runs, which is how the test shows that the answer was
  // not decoded.
  D().SetMapSessionDoneHookForTest([&](int64_t n) { sessions.push_back(n); });

  // Whatever the answer's body holds, nothing of it is decoded.
  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"raw","kind":"broken-zstd"}})");
  EXPECT_FALSE(D().SendUpdate(Ctx()));
  EXPECT_TRUE(sessions.empty());
  std::vector<ScriptRequest> seen = Recorded("/machine/map");
  ASSERT_EQ(seen.size(), 1u);
  corvcfg::MapRequest req;
  ASSERT_FALSE(wire::Unmarshal(seen[0].body, &req)) << seen[0].body;
  EXPECT_TRUE(req.OmitPeers);
  EXPECT_FALSE(req.Stream);
  EXPECT_TRUE(req.KeepAlive);
  EXPECT_EQ(req.Compress, "zstd");
  EXPECT_EQ(req.Version, corvcfg::ProtocolCapabilityVersion);
  EXPECT_EQ(req.NodeKey, D().GetPersist()->PrivateNodeKey.Public());
  ASSERT_TRUE(req.DebugFlags);
  // The order is fixed at the ends: the option's flag first, then the router's, and the registered
  // warnable's last. Other warnings may add flags in between, hence at least 3 and not exactly 3.
  ASSERT_GE(req.DebugFlags->size(), 3u);
  EXPECT_EQ((*req.DebugFlags)[0], "opt-flag");
  EXPECT_EQ((*req.DebugFlags)[1], "warn-router-unhealthy");
  EXPECT_EQ(req.DebugFlags->back(), "zz-map-test-flag");
  EXPECT_THAT(seen[0].headers, testing::Contains(std::pair<std::string, std::string>("Qv-Lb", req.NodeKey.String())));
  // The plain server answer is read and dropped too.
  EXPECT_FALSE(D().SendUpdate(Ctx()));

  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"status","status":503,
      "headers":{"Retry-After":"7"},"body":"busy"}})");
  Error err = D().SendUpdate(Ctx());
  const controlclient::rateLimitError* rle = As<controlclient::rateLimitError>(err);
  ASSERT_NE(rle, nullptr) << err.Message();
  // The typed error comes from the Retry-After header. The same status without it gives a plain
  // error, as the next case shows.
  EXPECT_EQ(rle->retryAfter, 7 * kSecond);
  EXPECT_THAT(err.Message(), HasSubstr("initial fetch failed 503: "));

  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"status","status":503,"body":"  busy now \n"}})");
  err = D().SendUpdate(Ctx());
  // The white space around the body is trimmed: "  busy now \n" becomes "busy now".
  EXPECT_EQ(err.Message(), "initial fetch failed 503: busy now");
  EXPECT_EQ(As<controlclient::rateLimitError>(err), nullptr);

  AddRule(R"({"path":"/machine/map","times":1,"action":{"type":"status","status":500,"body":")" + std::string(300, 'e') +
          R"("}})");
  // Of the 300 bytes in the body the message keeps the first 200.
  EXPECT_EQ(D().SendUpdate(Ctx()).Message(), "initial fetch failed 500: " + std::string(200, 'e'));
  tracker_.SetRouterHealth(Error());
  tracker_.SetHealthy(flagged);
}

TEST_F(DirectMap, SelfNodeChangesUpdateTheIdentityUntilALogoutReplacesIt) {
  Register();
  const persist::PersistView before = D().GetPersist();
  // The login alone does not fill in the node's ID; it arrives with the first map.
  EXPECT_TRUE(before->NodeID.empty());
  StartPoll();
  std::shared_ptr<const netmap::NetworkMap> nm = FirstMap();
  ASSERT_TRUE(nm && nm->SelfNode.Valid());
  const persist::PersistView after = D().GetPersist();
  EXPECT_EQ(after->NodeID, nm->SelfNode->StableID);
  EXPECT_FALSE(after->NodeID.empty());
  EXPECT_EQ(after->UserProfile.LoginName, "alice@devnet");
  // The map adds to the identity without touching the key the client logged in with.
  EXPECT_EQ(after->PrivateNodeKey, before->PrivateNodeKey);

  // The server expires the key: the self node's expiry reaches the client,
  // whose next login then asks for a new key.
  const corvcfg::NodeID self = SelfID();
  const auto [status, body] = HandleAdmin(*srv_.server, kMapAdminToken, "POST",
                                          Sprintf("/admin/nodes/%d/expire", self.value()), "", "Bearer " + kMapAdminToken);
  ASSERT_EQ(status, 200) << body;
  nm = NextMap();
  ASSERT_TRUE(nm && nm->SelfNode.Valid());
  EXPECT_FALSE(nm->SelfNode->KeyExpiry.After(Time::Now()));
  // The poll is stopped and its result taken before the client logs in again.
  StopPoll();
  (void)PollResult();
  // The client judges expiry by its own clock, which has stood still since the fixture was built.
  // The server set the expiry later than that, so without this step the key would still look valid
  // to the client.
  clock_->Advance(kMinute);
  Result<std::string> url = D().TryLogin(Ctx(), controlclient::LoginDefault);
  // The log line is the evidence here: it shows that the login noticed the expired key and decided
  // on a new one.
  EXPECT_THAT(Log(), HasSubstr("Old key expired -> regen=true"));
}

TEST_F(DirectMap, ALogoutDuringThePollIsNotUndone) {
  Register();
  StartPoll();
  ASSERT_TRUE(FirstMap());
  EXPECT_FALSE(D().GetPersist()->NodeID.empty());
  // Taken before the logout, after which the client has no node key to look the node up by.
  const corvcfg::NodeID self = SelfID();
  EXPECT_FALSE(D().TryLogout(Ctx()));
  EXPECT_TRUE(D().GetPersist()->PrivateNodeKey.IsZero());
  // A self change that arrives after the logout leaves the identity alone.
  Push(self, Sprintf(R"({"Node":{"ID":%d,"StableID":"after-logout","Name":"box.devnet.corvnet.invalid."}})",
                     self.value()));
  // The marker travels over the same poll behind the self change. Without it the checks below
  // could pass simply because the change had not arrived yet.
  PushMarker(self);
  const persist::PersistView p = D().GetPersist();
  EXPECT_TRUE(p->PrivateNodeKey.IsZero());
  EXPECT_TRUE(p->NodeID.empty());
}

TEST_F(DirectMap, AnotherNodesLiteUpdateReachesThePollAsEndpoints) {
  // The first client logs in before the second, because D() hands out the first entry of the
  // client list.
  Register();
  controlclient::Direct* other = RegisterOther();
  ASSERT_NE(other, nullptr);
  controlclient::Direct& b = *other;
  const corvcfg::NodeID b_id = NodeIDOf(b.GetPersist()->PrivateNodeKey.Public());

  StartPoll();
  std::shared_ptr<const netmap::NetworkMap> nm = FirstMap();
  ASSERT_TRUE(nm);
  ASSERT_TRUE(nm->Peers);
  ASSERT_EQ(nm->Peers->size(), 1u);
  EXPECT_EQ((*nm->Peers)[0]->ID, b_id);

  const netip::AddrPort ep = netip::MustParseAddrPort("192.0.2.7:41641");
  EXPECT_TRUE(b.SetEndpoints({corvcfg::Endpoint{.Addr = ep, .Type = corvcfg::EndpointLocal}}));
  // The second client never polls. Its update goes to the server, which passes it on to the first
  // client's poll as a delta.
  ASSERT_FALSE(b.SendUpdate(Ctx()));
  // Deltas with other mutations may arrive first, so up to 8 are looked through. The first
  // endpoint mutation decides the test and ends it.
  for (int i = 0; i < 8; ++i) {
    std::vector<netmap::NodeMutation> muts = NextDelta();
    for (const netmap::NodeMutation& m : muts) {
      const auto* e = m.As<netmap::NodeMutationEndpoints>();
      if (e == nullptr) continue;
      EXPECT_EQ(e->ID, b_id);
      ASSERT_TRUE(e->Endpoints);
      EXPECT_THAT(*e->Endpoints, ElementsAre(ep));
      return;
    }
  }
  ADD_FAILURE() << "no endpoint mutation";
}

TEST_F(DirectMap, APeersPreferredRelayBecomesItsHomeRegion) {
  Register();
  controlclient::Direct* other = RegisterOther();
  ASSERT_NE(other, nullptr);
  controlclient::Direct& b = *other;
  const corvcfg::NodeID b_id = NodeIDOf(b.GetPersist()->PrivateNodeKey.Public());

  StartPoll();
  std::shared_ptr<const netmap::NetworkMap> nm = FirstMap();
  ASSERT_TRUE(nm && nm->Peers && nm->Peers->size() == 1u);
  // Shows that the region is not 900 to begin with, so that finding 900 later proves a change.
  EXPECT_EQ((*nm->Peers)[0]->HomeZUZU.value(), 0);

  corvcfg::NetInfo ni;
  ni.PreferredZUZU = corvcfg::ZUZURegionID(900);
  EXPECT_TRUE(b.SetNetInfo(ni));
  ASSERT_FALSE(b.SendUpdate(Ctx()));
  for (int i = 0; i < 8; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), kMapTestTimeout);
    std::shared_ptr<const netmap::NetworkMap> m;
    std::vector<netmap::NodeMutation> muts;
    // The news may come as a full map, as a mutation of the home region or as an upsert of the
    // whole node, and each is accepted. Position 2 is the timeout. When a map arrives, muts is
    // empty and the loop below does nothing.
    const int which = Select(Recv(updater_.maps, &m), Recv(updater_.deltas, &muts), Recv(ctx.Done()));
    cancel();
    ASSERT_NE(which, 2) << "no update";
    if (which == 0 && m->Peers && !m->Peers->empty() && (*m->Peers)[0]->HomeZUZU.value() == 900) return;
    for (const netmap::NodeMutation& mut : muts) {
      if (const auto* h = mut.As<netmap::NodeMutationZUZUHome>(); h != nullptr && h->ZUZURegion.value() == 900) {
        EXPECT_EQ(h->ID, b_id);
        return;
      }
      if (const auto* u = mut.As<netmap::NodeMutationUpsert>(); u != nullptr && u->Node->HomeZUZU.value() == 900) {
        EXPECT_EQ(u->Node->ID, b_id);
        return;
      }
    }
  }
  ADD_FAILURE() << "the peer's home region never arrived";
}

// A P-256 key held in software in place of the platform's, which this
// system lacks.
class SoftAttestationKey final : public key::HardwareAttestationKey {
 public:
  // With fail set, Sign refuses while the public key can still be read, which lets a test see what
  // the client sends when it has a key but no signature.
  SoftAttestationKey(std::shared_ptr<EVP_PKEY> k, bool fail) : k_(std::move(k)), fail_(fail) {}
  static std::shared_ptr<EVP_PKEY> Generate() { return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  std::unique_ptr<HardwareAttestationKey> Clone() const override {
    // The clone shares the key pair, so the original held by the test can verify what the client's
    // copy signed.
    return std::make_unique<SoftAttestationKey>(k_, fail_);
  }
  Error Close() override { return Error(); }
  bool IsZero() const override { return !k_; }
  Result<std::string> MarshalJSON() const override { return std::string("null"); }
  key::PlatformPublicKey Public() const override {
    key::PlatformPublicKey pub;
    pub.is_ecdsa = true;
    unsigned char* point = nullptr;
    // OpenSSL allocates the encoded point and leaves it to the caller to free, so it is copied
    // first and released below. For P-256 it has 65 bytes: a leading 0x04 and two coordinates of
    // 32 bytes each.
    const size_t n = EVP_PKEY_get1_encoded_public_key(k_.get(), &point);
    pub.uncompressed.assign(point, point + n);
    OPENSSL_free(point);
    return pub;
  }
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest) override {
    if (fail_) return Error::New("the key refuses");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t len = 0;
    // The call without an output buffer does not sign; it sets len to the largest size a signature
    // can have. The input is a finished digest and is not hashed again.
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
      return Error::New("sign init");
    }
    std::vector<uint8_t> sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return Error::New("sign");
    // The second call sets len to the size really written. An encoded ECDSA signature varies in
    // length, so the unused end has to be cut off.
    sig.resize(len);
    return sig;
  }
  Error UnmarshalJSON(std::string_view) override { return Error(); }

  bool Verify(std::span<const uint8_t> digest, const std::vector<uint8_t>& sig) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Only 1 means a match. A wrong signature gives 0 and other errors can be negative, so the
    // result may not be used as a boolean.
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  }

 private:
  std::shared_ptr<EVP_PKEY> k_;
  bool fail_;
};

TEST_F(DirectMap, MapRequestsCarryTheAttestationKeyAndItsSignature) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    const SoftAttestationKey soft(SoftAttestationKey::Generate(), fail);
    // The client gets a clone while soft stays with the test, for the comparison of the public key
    // and for Verify.
    opts_.Persist.AttestationKey = persist::OwnedAttestationKey(soft.Clone());
    // Drops the client of the round before, so that Register builds a new one with this round's
    // key.
    directs_.clear();
    // Without this the second round would find the first round's map request as well, and the
    // count of 1 would not hold.
    srv_.server->script().ClearRecorded();
    Register();
    ASSERT_FALSE(D().SendUpdate(Ctx()));
    std::vector<ScriptRequest> seen = Recorded("/machine/map");
    ASSERT_EQ(seen.size(), 1u);
    corvcfg::MapRequest req;
    ASSERT_FALSE(wire::Unmarshal(seen[0].body, &req)) << seen[0].body;
    // Checked in both rounds: the public key is sent even when signing fails, and then just the
    // signature and its time are left out.
    EXPECT_EQ(req.HardwareAttestationKey, key::HardwareAttestationPublicFromPlatformKey(&soft));
    EXPECT_FALSE(req.HardwareAttestationKey.IsZero());
    if (fail) {
      EXPECT_TRUE(req.HardwareAttestationKeySignature.empty());
      EXPECT_TRUE(req.HardwareAttestationKeySignatureTimestamp.IsZero());
      EXPECT_THAT(Log(), HasSubstr("failed to sign node key with hardware attestation key: the key refuses"));
      continue;
    }
    // Exact equality works because the fake clock does not move between the signing and this
    // check.
    EXPECT_EQ(req.HardwareAttestationKeySignatureTimestamp.Unix(), clock_->Now().Unix());
    // The signed text is the time in seconds, a "|" and the node key, so it looks like
    // "1893553445|" followed by the key. It has to match what the client hashed byte for byte, or
    // Verify fails.
    const std::string text =
        Sprintf("%d|%s", req.HardwareAttestationKeySignatureTimestamp.Unix(), req.NodeKey.String());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    EXPECT_TRUE(soft.Verify(digest, req.HardwareAttestationKeySignature));
  }
}

// ---- pings and debug orders through admin calls ----

TEST_F(DirectMap, HeadPingsAreAnsweredOncePerURL) {
  Register();
  StartPoll();
  ASSERT_TRUE(FirstMap());
  const corvcfg::NodeID self = SelfID();
  // The counter belongs to the whole process and other tests may have raised it, so the difference
  // is what gets compared.
  const int64_t pings0 = controlclient::metrics().MapResponsePing->Value();
  // The client compares a ping's URL with the one just before it. The second "abc" is skipped, but
  // the last one counts again because "def" came between, which makes 3 of 4.
  for (const char* id : {"abc", "abc", "def", "abc"}) {
    Push(self, Sprintf(R"({"PingRequest":{"URL":"%s/ping/%s","Log":true}})", srv_.url, id));
  }
  PushMarker(self);
  EXPECT_EQ(controlclient::metrics().MapResponsePing->Value() - pings0, 3);
  // The marker shows that the orders were read, but the answers are sent on tasks of their own, so
  // they are waited for separately and sorted before they are compared.
  WaitLog("answerHeadPing complete to", 3);
  std::vector<std::string> heads;
  for (const ScriptRequest& r : Recorded("/ping/")) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_TRUE(r.machine_key.empty());  // over the plain client
    heads.push_back(r.path);
  }
  std::sort(heads.begin(), heads.end());
  EXPECT_THAT(heads, ElementsAre("/ping/abc", "/ping/abc", "/ping/def"));

  // Not the server's host: refused before anything is sent.
  Push(self, R"({"PingRequest":{"URL":"http://localhost:1/ping/lan"}})");
  PushMarker(self);
  EXPECT_THAT(Log(), HasSubstr(R"(refusing ping to "http://localhost:1/ping/lan": not the coordination server)"));
  // The marker has been handled, so an unchanged count shows that the refused ping was never sent
  // to this server.
  EXPECT_EQ(Recorded("/ping/").size(), 3u);
}

TEST_F(DirectMap, PingerPingsPostTheirResults) {
  Register();
  StartPoll();
  ASSERT_TRUE(FirstMap());
  const corvcfg::NodeID self = SelfID();
  Push(self, Sprintf(R"({"PingRequest":{"URL":"%s/ping/p1","Log":true,"Types":"ICMP,QVMP,bogus","IP":"100.64.0.9"}})",
                     srv_.url));
  // Three types are asked for and two are supported, so two results are posted to the same URL.
  // The third leaves a log line and no request.
  WaitLog("postPingResult complete to", 2);
  std::vector<std::string> calls = pinger_->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre("ICMP 100.64.0.9 0", "QVMP 100.64.0.9 0"));
  EXPECT_EQ(LogCount("unsupported ping request type"), 1);
  EXPECT_THAT(Log(), HasSubstr(R"(unsupported ping request type: "bogus")"));
  std::vector<std::string> types;
  for (const ScriptRequest& r : Recorded("/ping/p1")) {
    EXPECT_EQ(r.method, "POST");
    corvcfg::PingResponse res;
    ASSERT_FALSE(wire::Unmarshal(r.body, &res)) << r.body;
    EXPECT_EQ(res.IP, "100.64.0.9");
    EXPECT_EQ(res.NodeName, "peer");
    EXPECT_EQ(res.LatencySeconds, 0.25);
    EXPECT_THAT(r.body, Not(HasSubstr("not-carried")));
    types.push_back(res.Type.str());
  }
  std::sort(types.begin(), types.end());
  EXPECT_THAT(types, ElementsAre("ICMP", "QVMP"));
}

// The hook as the control-to-node feature would install it, once per
// process: it posts what it was given through the client it was handed.
void InstallMapTestC2NHook() {
  // A static is initialised once, on the first call, so a repeated run of the test does not set
  // the hook again.
  static const bool installed = [] {
    controlclient::HookAnswerC2NPing.Set([](const logger::Logf& logf, const httpapi::Handler& h,
                                            const controlclient::PingHTTPClient& c, const corvcfg::PingRequest& pr) {
      Result<httpclient::Request> req = httpclient::NewRequest(Background(), "POST", pr.URL);
      if (!req.ok()) return;
      const std::string body = Sprintf("handler=%v payload=%s", static_cast<bool>(h),
                                       std::string(pr.Payload.begin(), pr.Payload.end()));
      // The length has to be that of the body set on the next line.
      req->content_length = static_cast<int64_t>(body.size());
      req->body = httpclient::StringBody(body);
      Result<httpclient::Response> res = c(std::move(*req));
      if (res.ok()) (void)res->body->Close();
      logf("test c2n answered: %v", res.ok());
    });
    return true;
  }();
  (void)installed;
}

TEST_F(DirectMap, C2NPingsGoOverNoiseEvenWithoutTheFlag) {
  InstallMapTestC2NHook();
  // Does nothing itself. That it is set is what the hook reports as "handler=true", so it has to
  // be in place before the client is built.
  opts_.C2NHandler = [](httpapi::ResponseWriter&, const httpapi::Request&) {};
  Register();
  StartPoll();
  ASSERT_TRUE(FirstMap());
  Push(SelfID(), Sprintf(R"({"PingRequest":{"URL":"%s/ping/c2n-1","Types":"c2n","Payload":"R0VUIC8gSFRUUC8xLjENCg0K"}})",
                         srv_.url));
  WaitLog("test c2n answered: true");
  std::vector<ScriptRequest> seen = Recorded("/ping/c2n-1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].machine_key, machine_.Public().String());  // over Noise
  // The payload travels as base64 inside the JSON, and the hook gets it decoded, line ends
  // included.
  EXPECT_EQ(seen[0].body, "handler=true payload=GET / HTTP/1.1\r\n\r\n");
}

TEST_F(DirectMap, DebugOrdersSleepOnTheClientsClockAndNeverExit) {
  Register();
  StartPoll();
  ASSERT_TRUE(FirstMap());
  const corvcfg::NodeID self = SelfID();

  Push(self, R"({"Debug":{"SleepSeconds":0.5}})");
  Push(self, R"({"PopBrowserURL":"https://after-half.test/"})");
  // The client has to be asleep before the clock moves. A step taken earlier would not count
  // towards the 500 ms.
  WaitLog("sleeping for server-requested 500ms ...");
  clock_->Advance(499 * kMillisecond);
  // Queued behind the first sleep, as the client handles messages in order. The last millisecond,
  // 499 + 1 = 500, wakes it and lets it reach the URL and then this order.
  Push(self, R"({"Debug":{"SleepSeconds":1000}})");
  clock_->Advance(kMillisecond);
  EXPECT_THAT(WaitOpened(1), ElementsAre("https://after-half.test/"));

  // 1000 seconds are 16 minutes 40 seconds, and the client cuts that to 5 minutes. The two orders
  // below wait in the stream until those have passed.
  WaitLog("sleeping for 5m0s, capped from server-requested 16m40s ...");
  Push(self, R"({"Debug":{"SleepSeconds":-3}})");
  Push(self, R"({"Debug":{"Exit":3,"SleepSeconds":2}})");
  clock_->Advance(5 * kMinute);
  WaitLog("[unexpected] ignoring control's order to exit with status 3");
  // The order to exit is refused, but the sleep in the same message is still carried out.
  WaitLog("sleeping for server-requested 2s ...");
  EXPECT_EQ(LogCount("sleeping for"), 3);  // the negative one did nothing
  // Ends the last sleep, so that the client can reach the marker. The marker then shows that the
  // poll survived the order to exit.
  clock_->Advance(2 * kSecond);
  PushMarker(self);
}

// ---- side requests ----

TEST_F(DirectMap, SetDNS) {
  // Both counters belong to the whole process, so the test compares differences from here on.
  const int64_t errors0 = controlclient::metrics().SetDNSError->Value();
  const int64_t calls0 = controlclient::metrics().SetDNS->Value();
  corvcfg::SetDNSRequest req{.Name = "_acme-challenge.box.devnet.corvnet.invalid", .Type = "TXT", .Value = "tok"};
  // Before the login the client does not have the server's key and cannot send anything. The
  // attempt still counts as a call and as an error.
  EXPECT_EQ(D().SetDNS(Ctx(), req).Message(), "zero serverNoiseKey");
  EXPECT_EQ(controlclient::metrics().SetDNSError->Value() - errors0, 1);

  Register();
  req.NodeKey = D().GetPersist()->PrivateNodeKey.Public();
  AddRule(R"({"path":"/machine/set-dns","times":1,"action":{"type":"status","status":400,"body":")" +
          std::string(300, 'x') + R"("}})");
  EXPECT_EQ(D().SetDNS(Ctx(), req).Message(), "set-dns response: 400 Bad Request, " + std::string(200, 'x'));
  EXPECT_EQ(controlclient::metrics().SetDNSError->Value() - errors0, 2);

  // The rule was good for one request, so this one reaches the server's real handler.
  ASSERT_FALSE(D().SetDNS(Ctx(), req));
  EXPECT_EQ(controlclient::metrics().SetDNS->Value() - calls0, 3);
  EXPECT_EQ(controlclient::metrics().SetDNSError->Value() - errors0, 2);
  std::vector<ScriptRequest> seen = Recorded("/machine/set-dns");
  // Three calls but two requests, because the one made before the login never left the client.
  ASSERT_EQ(seen.size(), 2u);
  corvcfg::SetDNSRequest sent;
  ASSERT_FALSE(wire::Unmarshal(seen[1].body, &sent));
  // The test never set the version, so the client filled it in.
  EXPECT_EQ(sent.Version, corvcfg::ProtocolCapabilityVersion);
  EXPECT_EQ(Sql("SELECT name, type, value FROM dns_records"), "_acme-challenge.box.devnet.corvnet.invalid|TXT|tok\n");
}

TEST_F(DirectMap, SetDeviceAttrs) {
  Register();
  // The value is raw JSON, so its quotes belong to it and come back in the database row below.
  corvcfg::AttrUpdate attrs{{"custom:color", corvcfg::RawMessage(R"("blue")")}};
  AddRule(R"({"path":"/machine/set-device-attr","times":1,"action":{"type":"status","status":403,"body":"not yours"}})");
  EXPECT_EQ(D().SetDeviceAttrs(Ctx(), attrs).Message(), "HTTP error from control plane: 403 Forbidden: not yours");
  ASSERT_FALSE(D().SetDeviceAttrs(Ctx(), attrs));
  EXPECT_EQ(Sql("SELECT name, value FROM device_attrs"), "custom:color|\"blue\"\n");

  // Any other request goes over the Noise channel as the caller built it.
  Result<httpclient::Request> other = httpclient::NewRequest(Ctx(), "GET", srv_.url + "/machine/no-such-thing");
  ASSERT_TRUE(other.ok());
  Result<httpclient::Response> res = D().DoNoiseRequest(std::move(*other));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // An HTTP status such as 404 is an ordinary response here and not an error, so the caller has to
  // look at the code.
  EXPECT_EQ(res->status_code, 404);
  (void)res->body->Close();
  std::vector<ScriptRequest> seen = Recorded("/machine/no-such-thing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].machine_key, machine_.Public().String());
  EXPECT_EQ(seen[0].method, "GET");

  EXPECT_FALSE(D().TryLogout(Ctx()));
  // Counted before the next call, so that an unchanged number shows the client refused by itself
  // without asking the server.
  const size_t sent = Recorded("/machine/set-device-attr").size();
  Error err = D().SetDeviceAttrs(Ctx(), attrs);
  EXPECT_TRUE(Is(err, controlclient::errNoNodeKey()));
  EXPECT_EQ(err.Message(), "no node key");
  EXPECT_EQ(Recorded("/machine/set-device-attr").size(), sent);
}

}  // namespace
}  // namespace halvern::devcontrol
