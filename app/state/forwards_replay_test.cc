/*
 * Tests the forward verdicts and record updates as plain functions, then drives RememberedForwards
 * against a scripted engine. The fixture wires in prefs held in memory, a temporary .rdp folder,
 * and a clock and running flag that tests change directly. A typical test saves forwards, scripts
 * the peer list and the open replies, runs a replay or refresh to its end, and compares prefs,
 * files and logged engine calls. Replies and queued continuations move only when pumped, so Run or
 * Settle must come before the checks.
 */
#include "app/state/forwards_replay.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/forward_verdict.h"
#include "app/state/rdp_connection_files.h"
#include "app/util/json_strict.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::state {
namespace {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using bridge::testing::LoggedCall;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using util::Pending;
using util::Unit;

constexpr int64_t kReplayToken = 11;
constexpr int64_t kReplayT0 = 1'800'000'000'000'000;

// The cases give offsets from one fixed start; a negative offset lies in the past.
Timestamp ReplayAt(std::chrono::microseconds offset) { return Timestamp{kReplayT0 + offset.count()}; }

// Cases sit on both sides of each limit: 59 and 60 minutes since giving up, 6 and 7 failures. The
// 60 minute case has its peer present, which shows that pruning comes before the check for a
// returned peer.
TEST(ForwardVerdictTest, FirstRuleThatApplies) {
  const std::set<std::string> hosts = {"100.64.0.5"};
  // The argument is how long ago the give-up happened, so it is negated to get a time.
  auto gaveUp = [](std::chrono::microseconds ago) { return ForwardMeta{.gaveUp = true, .gaveUpAt = ReplayAt(-ago)}; };
  struct Case {
    const char* name;
    std::string host;
    std::optional<ForwardMeta> meta;
    ForwardVerdict want;
  } cases[] = {
      {"new", "100.64.0.5", std::nullopt, {ForwardAction::tryOpen, ""}},
      {"gave up 59 min ago, back",
       "100.64.0.5",
       gaveUp(minutes(59)),
       {ForwardAction::tryOpen, "peer back in netmap, clearing prior gave-up"}},
      {"gave up 60 min ago",
       "100.64.0.5",
       gaveUp(minutes(60)),
       {ForwardAction::prune, "gave up 1h ago, past prune threshold"}},
      {"gave up 3 days ago, gone",
       "100.64.0.9",
       gaveUp(hours(75)),
       {ForwardAction::prune, "gave up 3d ago, past prune threshold"}},
      {"gave up without a time",
       "100.64.0.5",
       ForwardMeta{.gaveUp = true},
       {ForwardAction::tryOpen, "peer back in netmap, clearing prior gave-up"}},
      {"six failures", "100.64.0.5", ForwardMeta{.consecutiveFailures = 6}, {ForwardAction::tryOpen, ""}},
      {"seven failures",
       "100.64.0.5",
       ForwardMeta{.consecutiveFailures = 7},
       {ForwardAction::skip, "failed 7 times in a row, giving up"}},
      {"host name only",
       "nodeb",
       std::nullopt,
       {ForwardAction::skip, "peer not in netmap (left corvnet or never seen)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluateForward(c.host, c.meta, hosts, ReplayAt({})), c.want) << c.name;
}

// Durations just below the next unit show that nothing is rounded up: 119 s is still 1m, 179
// minutes 2h and 47 hours 1d.
TEST(ForwardVerdictTest, DurationsAreTruncated) {
  const std::pair<std::chrono::microseconds, const char*> cases[] = {
      {seconds(42), "42s"}, {seconds(119), "1m"}, {minutes(5), "5m"}, {minutes(179), "2h"},
      {hours(47), "1d"},    {hours(72), "3d"},    {{}, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(humanizeDuration(d), want) << d.count();
}

TEST(ForwardVerdictTest, RecordUpdates) {
  const Timestamp now = ReplayAt({}), before = ReplayAt(-hours(2));
  // Nearly every field is set, so an update that forgets to clear one fails the comparison of
  // whole records below.
  const ForwardMeta failing{.addedAt = before,
                            .consecutiveFailures = 3,
                            .lastFailureAt = before,
                            .lastError = std::string("x"),
                            .gaveUp = true,
                            .gaveUpAt = before};
  // addedAt is the one old value that survives a success; the new record otherwise holds just the
  // success time.
  EXPECT_EQ(forwardSucceeded(failing, now), (ForwardMeta{.addedAt = before, .lastSuccessAt = now}));
  EXPECT_EQ(forwardFailed(std::nullopt, "refused", now),
            (ForwardMeta{
                .addedAt = now, .consecutiveFailures = 1, .lastFailureAt = now, .lastError = std::string("refused")}));
  const ForwardMeta failedAgain = forwardFailed(failing, "y", now);
  EXPECT_EQ(failedAgain.consecutiveFailures, 4);
  EXPECT_TRUE(failedAgain.gaveUp);  // the give-up fields stay
  // Giving up a second time keeps the first time, on which the prune age depends.
  EXPECT_EQ(forwardGaveUp(failing, now).gaveUpAt, before);
  EXPECT_EQ(forwardGaveUp(std::nullopt, now), (ForwardMeta{.addedAt = now, .gaveUp = true, .gaveUpAt = now}));
  EXPECT_EQ(forwardGiveUpCleared(failing, now), (ForwardMeta{.addedAt = before}));
}

// A colon marks an address as IPv6. The peers are all offline, so tests that open forwards to them
// also show that the replay does not need a peer to be online.
std::string ReplayPeersJson(const std::vector<std::string>& addresses) {
  util::Json list = util::Json::array();
  for (const std::string& a : addresses) {
    const bool v6 = a.find(':') != std::string::npos;
    list.push_back({{"id", "id-" + a}, {"online", false}, {v6 ? "ipv6" : "ipv4", a}});
  }
  return util::DumpJson(list);
}

class ForwardsReplayTest : public ::testing::Test {
 protected:
  // The order matters: the bridge is attached before its instance is taken, and prefs_ is loaded
  // before the deps bind a reference to it.
  void SetUp() override {
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(kReplayToken);
    fake_.Script("closePortForward", {FakeReply::Null()});
    prefs_ = AppPrefs::load(std::make_shared<util::MemoryPrefStore>());
    // The clock and the running flag are read through this on each call, so a test can change now_
    // or running_ between steps.
    forwards_ = std::make_unique<RememberedForwards>(RememberedForwardsDeps{
        bridge::Halvern::instance(kReplayToken), *prefs_, [this] { return now_; }, [this] { return running_; },
        [this]() -> halvern::Result<std::filesystem::path> { return tmp_.path(); }});
  }
  void TearDown() override {
    // Destroyed while the bridge is still attached, because it holds a reference to the engine
    // instance.
    forwards_.reset();
    bridge::Halvern::Attach(nullptr, "");
  }
  // Pumps until the operation is done. An engine reply can queue a continuation that makes the
  // next engine call, so both are run in each round. The limit turns a stuck operation into a
  // failed test instead of a hang.
  template <typename T>
  halvern::Result<T> Run(const Pending<T>& p) {
    for (int i = 0; i < 400 && !p.done(); ++i) {
      fake_.RunPending();
      util::RunQueued();
    }
    EXPECT_TRUE(p.done());
    // Answers with an error when the outcome is missing, so that the test can go on to report it.
    return p.done() ? *p.outcome() : halvern::Result<T>(util::ErrGuardGone());
  }
  // For work that no returned Pending covers, such as the reopening that a refresh starts and does
  // not wait for.
  void Settle() {
    for (int i = 0; i < 40; ++i) {
      fake_.RunPending();
      util::RunQueued();
    }
  }
  // Every forward opens on the port given for its host, or is refused.
  void OpensOn(std::map<std::string, int> ports) {
    // Answers by the host of each call, so the replies do not depend on the order of the opens.
    // The token is built from the host too, which lets a test tell which opening it came from.
    fake_.On("openPortForward", [ports](const LoggedCall& call) {
      const std::string host = channel::Text(call.arguments, "host");
      const auto it = ports.find(host);
      if (it == ports.end()) return FakeReply::Text(R"({"ok":false,"error":"peer unreachable"})");
      return FakeReply::Text(R"({"ok":true,"token":"tok-)" + host + R"(","localPort":)" + std::to_string(it->second) +
                             "}");
    });
  }
  // Replaces the whole record and ignores what was stored, so tests can start from states that
  // would take many replays to reach.
  void SetMeta(const std::string& key, ForwardMeta meta) {
    ASSERT_TRUE(util::WaitFor(prefs_->updateRdpForwardMeta(key, [meta](const auto&) { return meta; }))->ok());
  }
  void AddRdp(const std::string& key, int port) { ASSERT_TRUE(util::WaitFor(prefs_->addRdpForward(key, port))->ok()); }
  void WriteOurs(const std::string& name, int port) {
    // Binary mode keeps the \r\n line ends as written, because the tests compare the file byte for
    // byte.
    std::ofstream(tmp_ / name, std::ios::binary) << "a:i:1\r\nfull address:s:127.0.0.1:" << port << "\r\n";
    // Also records the file by name, as one written by the app would be, before the patch and the
    // sweep look at it.
    ASSERT_TRUE(recordRdpFileWritten(tmp_.path(), name).ok());
  }

  FakeChannelHost fake_;
  hosttest::TempDir tmp_{"forwards-replay"};
  std::unique_ptr<AppPrefs> prefs_;
  Timestamp now_ = ReplayAt({});
  bool running_ = true;
  // Declared after prefs_, to which it holds a reference, so that it is destroyed first.
  std::unique_ptr<RememberedForwards> forwards_;
};

// Five entries take five paths in one replay: .5 opens on another port, .7 gave up two hours ago
// and is pruned, .8 is refused, .9 is absent from the peers, and .4 gave up ten minutes ago and is
// back.
TEST_F(ForwardsReplayTest, RdpReplayFollowsTheEnginesPortsAndJudgesEachEntry) {
  for (const auto& [key, port] : std::vector<std::pair<std::string, int>>{{"100.64.0.5:3389", 13390},
                                                                          {"100.64.0.7:3389", 13700},
                                                                          {"100.64.0.8:3389", 13800},
                                                                          {"100.64.0.9:3389", 13900},
                                                                          {"100.64.0.4:3389", 13400}}) {
    AddRdp(key, port);
  }
  SetMeta("100.64.0.7:3389", ForwardMeta{.gaveUp = true, .gaveUpAt = ReplayAt(-hours(2))});
  SetMeta("100.64.0.4:3389", ForwardMeta{.gaveUp = true, .gaveUpAt = ReplayAt(-minutes(10))});
  WriteOurs("moved.rdp", 13390);
  WriteOurs("pruned.rdp", 13700);
  WriteOurs("kept.rdp", 13400);
  // The .7 peer is listed, so its removal is due to its age and not to its absence.
  fake_.Script("peers", {FakeReply::Text(ReplayPeersJson({"100.64.0.5", "100.64.0.7", "100.64.0.8", "100.64.0.4"}))});
  OpensOn({{"100.64.0.5", 13391}, {"100.64.0.4", 13400}});

  ASSERT_TRUE(Run(forwards_->reapplyRdpForwards()).ok());
  // The moved entry keeps its place in the list, and the refused and absent ones keep their old
  // ports.
  EXPECT_EQ(prefs_->rdpForwards(), (std::vector<std::string>{"100.64.0.5:3389:13391", "100.64.0.8:3389:13800",
                                                             "100.64.0.9:3389:13900", "100.64.0.4:3389:13400"}));
  const ForwardMetaMap meta = prefs_->rdpForwardMeta();
  EXPECT_EQ(meta.at("100.64.0.5:3389").lastSuccessAt, now_);
  EXPECT_EQ(meta.at("100.64.0.8:3389").consecutiveFailures, 1);
  EXPECT_EQ(meta.at("100.64.0.8:3389").lastError, "peer unreachable");
  EXPECT_TRUE(meta.at("100.64.0.9:3389").gaveUp) << "not in the netmap: given up at once";
  EXPECT_EQ(meta.at("100.64.0.9:3389").gaveUpAt, now_);
  EXPECT_FALSE(meta.at("100.64.0.4:3389").gaveUp) << "back in the netmap: cleared, then opened";
  EXPECT_FALSE(meta.contains("100.64.0.7:3389"));
  // The engine is asked for no local port; the pruned and absent peers are not
  // tried.
  ASSERT_EQ(fake_.CallsOf("openPortForward").size(), 3u);
  for (const LoggedCall& call : fake_.CallsOf("openPortForward")) {
    EXPECT_TRUE(call.arguments.Find("localPort") == nullptr || call.arguments.Find("localPort")->IsNull());
  }
  // The file follows from 13390 to 13391 and its other line is left as it was.
  EXPECT_EQ(hosttest::ReadFile(tmp_ / "moved.rdp"), "a:i:1\r\nfull address:s:127.0.0.1:13391\r\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "pruned.rdp")) << "its forward was pruned";
  // Its forward reopened on the same port, 13400, so it is neither patched nor orphaned.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "kept.rdp"));
}

TEST_F(ForwardsReplayTest, AnEntryWithoutALocalPortGainsOneAndPatchesNothing) {
  // Stored as the two-part entry an older launcher left.
  auto store = std::make_shared<util::MemoryPrefStore>();
  // Written straight to the store, because AddRdp always gives a port.
  ASSERT_TRUE(util::WaitFor(store->Set(kRdpForwardsKey, std::vector<std::string>{"100.64.0.6:3389"}))->ok());
  prefs_ = AppPrefs::load(store);
  // Built again because the earlier object refers to the AppPrefs that was just replaced.
  forwards_ = std::make_unique<RememberedForwards>(RememberedForwardsDeps{
      bridge::Halvern::instance(kReplayToken), *prefs_, [this] { return now_; }, [this] { return running_; },
      [this]() -> halvern::Result<std::filesystem::path> { return tmp_.path(); }});
  // Already names the port that the engine will answer with, so after the replay a live forward
  // backs it and the sweep keeps it.
  WriteOurs("other.rdp", 13500);
  fake_.Script("peers", {FakeReply::Text(ReplayPeersJson({"100.64.0.6"}))});
  OpensOn({{"100.64.0.6", 13500}});
  ASSERT_TRUE(Run(forwards_->reapplyRdpForwards()).ok());
  EXPECT_EQ(prefs_->rdpForwards(), (std::vector<std::string>{"100.64.0.6:3389:13500"}));
  EXPECT_EQ(hosttest::ReadFile(tmp_ / "other.rdp"), "a:i:1\r\nfull address:s:127.0.0.1:13500\r\n");
}

TEST_F(ForwardsReplayTest, AFailedPeerListLeavesEveryRecord) {
  AddRdp("100.64.0.5:3389", 13390);
  AddRdp("100.64.0.9:3389", 13900);
  // Starts with two failures, so any added failure or give-up mark would show in the comparison.
  SetMeta("100.64.0.9:3389", ForwardMeta{.consecutiveFailures = 2});
  ASSERT_TRUE(util::WaitFor(prefs_->addPortMapping({"100.64.0.5", 22, 2222, "ssh"}))->ok());
  const auto entries = prefs_->rdpForwards();
  const auto meta = prefs_->rdpForwardMeta();
  fake_.Script("peers", {FakeReply::Error("ENGINE", "engine busy")});
  ASSERT_TRUE(Run(forwards_->reapplyRdpForwards()).ok());
  ASSERT_TRUE(Run(forwards_->reapplyPortMappings()).ok());
  EXPECT_EQ(prefs_->rdpForwards(), entries);
  EXPECT_EQ(prefs_->rdpForwardMeta(), meta);
  // The mapping had no record before and must not gain one from a replay that judged nothing.
  EXPECT_TRUE(prefs_->portMappingMeta().empty());
  EXPECT_TRUE(fake_.CallsOf("openPortForward").empty());
}

TEST_F(ForwardsReplayTest, MappingsTakeTheOpenedPortAndTheRefreshFollowsTheEngine) {
  // One mapping has no local port and a listed peer; the other has a port but its peer is absent.
  // Only the first can change in the replay.
  ASSERT_TRUE(util::WaitFor(prefs_->addPortMapping({"100.64.0.5", 8080, std::nullopt, "web"}))->ok());
  ASSERT_TRUE(util::WaitFor(prefs_->addPortMapping({"100.64.0.9", 22, 2222, "gone"}))->ok());
  fake_.Script("peers", {FakeReply::Text(ReplayPeersJson({"100.64.0.5"}))});
  OpensOn({{"100.64.0.5", 4711}});
  ASSERT_TRUE(Run(forwards_->reapplyPortMappings()).ok());
  ASSERT_EQ(prefs_->portMappings().size(), 2u);
  // The opened port is saved in the mapping itself, with its label and position kept.
  EXPECT_TRUE(prefs_->portMappings()[0].sameIn({"100.64.0.5", 8080, 4711, "web"}));
  EXPECT_EQ(forwards_->activeForwardPorts(), (std::map<std::string, int64_t>{{"100.64.0.5:8080", 4711}}));
  EXPECT_EQ(fake_.CallsOf("openPortForward").size(), 1u) << "the absent peer is skipped";

  // The engine now reports a different port for the first mapping and lists the second at its
  // saved port, so the refresh has one entry to move and none to reopen.
  fake_.Script("activeForwards",
               {FakeReply::Text(R"({"byTarget":{"100.64.0.5:8080":4712,"100.64.0.9:22":2222},"withToken":[]})")});
  ASSERT_TRUE(Run(forwards_->refreshForwardsNow()).ok());
  EXPECT_TRUE(prefs_->portMappings()[0].sameIn({"100.64.0.5", 8080, 4712, "web"}));
  EXPECT_EQ(forwards_->activeForwardPorts().at("100.64.0.5:8080"), 4712);
}

// Opens at 0 s, stays quiet at 10 s and 29 s, opens again at 30 s, and at 45 s counts from the 30
// s attempt, which was just 15 s ago.
TEST_F(ForwardsReplayTest, TheRefreshReopensAMissingMappingAtMostEvery30Seconds) {
  ASSERT_TRUE(util::WaitFor(prefs_->addPortMapping({"100.64.0.5", 8080, 4711, "web"}))->ok());
  // The listing stays empty even after a successful open, so every refresh sees the mapping as
  // missing and the spacing alone decides.
  fake_.Script("activeForwards", {FakeReply::Text(R"({"byTarget":{},"withToken":[]})")});
  OpensOn({{"100.64.0.5", 4711}});
  const std::pair<std::chrono::microseconds, size_t> steps[] = {
      {seconds(0), 1}, {seconds(10), 1}, {seconds(29), 1}, {seconds(30), 2}, {seconds(45), 2}};
  for (const auto& [offset, opens] : steps) {
    now_ = ReplayAt(offset);
    ASSERT_TRUE(Run(forwards_->refreshForwardsNow()).ok());
    // The refresh returns before its reopening is through, so the rest is pumped before counting
    // calls.
    Settle();
    EXPECT_EQ(fake_.CallsOf("openPortForward").size(), opens) << offset.count();
  }
  running_ = false;
  // Far beyond the 30 s spacing, so the running flag is what holds the open back.
  now_ = ReplayAt(minutes(5));
  ASSERT_TRUE(Run(forwards_->refreshForwardsNow()).ok());
  Settle();
  EXPECT_EQ(fake_.CallsOf("openPortForward").size(), 2u) << "never while the engine is not running";
}

TEST_F(ForwardsReplayTest, CloseUsesTheListedTokenElseTheOpeningOne) {
  ASSERT_TRUE(util::WaitFor(prefs_->addPortMapping({"100.64.0.5", 8080, std::nullopt, "web"}))->ok());
  fake_.Script("peers", {FakeReply::Text(ReplayPeersJson({"100.64.0.5"}))});
  OpensOn({{"100.64.0.5", 4711}});
  ASSERT_TRUE(Run(forwards_->reapplyPortMappings()).ok());
  ASSERT_TRUE(Run(forwards_->closeForward("100.64.0.5:8080")).ok());
  ASSERT_EQ(fake_.CallsOf("closePortForward").size(), 1u);
  // No listing has been read yet, so the token from the opening is used.
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[0].arguments, "token"), "tok-100.64.0.5");
  EXPECT_TRUE(forwards_->activeForwardPorts().empty());

  fake_.Script(
      "activeForwards",
      {FakeReply::Text(
          R"({"byTarget":{"100.64.0.5:8080":4711},"withToken":[{"target":"100.64.0.5:8080","localPort":4711,"token":"listed"}]})")});
  // The refresh brings the forward back with a token from the listing, although the first close
  // had dropped everything known about it.
  ASSERT_TRUE(Run(forwards_->refreshForwardsNow()).ok());
  ASSERT_TRUE(Run(forwards_->closeForward("100.64.0.5:8080")).ok());
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[1].arguments, "token"), "listed");
  // The previous close used up the token, so this one succeeds without calling the engine.
  ASSERT_TRUE(Run(forwards_->closeForward("100.64.0.5:8080")).ok());
  EXPECT_EQ(fake_.CallsOf("closePortForward").size(), 2u) << "no token known: nothing to close";
}

}  // namespace
}  // namespace velmora::state
