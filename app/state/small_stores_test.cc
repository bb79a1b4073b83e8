/*
 * Checks a store of terminal sessions kept in the preferences and a store that tracks pings. The
 * session tests seed an in-memory preference store with raw JSON, call touch or remove, and look
 * both at the list given back and at the text written. The ping tests pass in an operation whose
 * answers are given by hand, so a ping can be held open while others are tried, and they count
 * listener calls to show when a change is told.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/state/ping_state_store.h"
#include "app/state/terminal_session_store.h"
#include "app/util/test_wait.h"

namespace velmora::state {
namespace {

using util::MemoryPrefStore;
using util::Pending;
using util::Timestamp;
using util::WaitFor;

constexpr char kKey[] = "velmora.terminalSessions.v1";

// A token of `length` characters that ends in n.
std::string Token(int n, size_t length = 43) {
  // The number's digits are padded with 'r' on the left: Token(17) is 41 letters and "17", 43
  // characters in all. length must be at least the digit count, or the unsigned subtraction wraps.
  std::string digits = std::to_string(n);
  return std::string(length - digits.size(), 'r') + digits;
}

TerminalSessionRecord Session(int n) { return {Token(n), "tab " + std::to_string(n), Timestamp{n * 1000000LL}}; }

std::vector<std::string> TokensOf(const std::vector<TerminalSessionRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.token);
  return out;
}

std::shared_ptr<MemoryPrefStore> SessionsStore(const std::string& root) {
  return std::make_shared<MemoryPrefStore>(std::map<std::string, util::PrefValue, std::less<>>{{kKey, root}});
}

TEST(TerminalSessionStoreTest, ReadsOnlyWellFormedRecordsNewestFirst) {
  const std::string root = R"({"pc":[)"
                           R"({"token":")" + Token(1) + R"(","title":"a","lastUsed":"2024-05-01T10:00:00.000"},)"
                           R"({"token":")" + Token(2, 42) + R"("},{"token":")" + Token(3, 44) + R"("},)"
                           R"({"token":43},"text",)"
                           R"({"token":")" + Token(4) + R"(","lastUsed":"2024-05-02T10:00:00.000"},)"
                           R"({"token":")" + Token(5) + R"(","lastUsed":"never","title":7}],)"
                           R"("other":{"x":1}})";
  auto store = TerminalSessionStore::load(SessionsStore(root));
  // Tokens of 42 and 44 characters, a numeric token and a bare text are dropped. A bad title or
  // time does not drop a record: Token(5) stays, and its epoch time sorts it last.
  const auto sessions = store->sessionsForPeer("pc");
  EXPECT_EQ(TokensOf(sessions), (std::vector<std::string>{Token(4), Token(1), Token(5)}));
  EXPECT_EQ(sessions[1].title, "a");
  EXPECT_EQ(sessions[2].lastUsed, Timestamp{});  // unreadable: the epoch
  EXPECT_EQ(sessions[2].title, "");
  EXPECT_TRUE(store->sessionsForPeer("other").empty());
  EXPECT_TRUE(store->sessionsForPeer("missing").empty());
}

TEST(TerminalSessionStoreTest, TouchMovesToTheFrontAndKeepsSixteen) {
  auto prefs = SessionsStore(R"({"other":{"kept":true},"pc":[{"token":"short"}]})");
  auto store = TerminalSessionStore::load(prefs);
  std::optional<Pending<util::Unit>> last;
  // Only the last call is awaited; writes run in call order, so its end means the earlier ones are
  // done too.
  for (int i = 1; i <= 17; ++i) last = store->touch("pc", Session(i));
  ASSERT_TRUE(WaitFor(*last)->ok());
  auto sessions = store->sessionsForPeer("pc");
  ASSERT_EQ(sessions.size(), 16u);
  EXPECT_EQ(sessions.front().token, Token(17));
  EXPECT_EQ(sessions.back().token, Token(2));  // the oldest went
  // Touching a listed token moves it instead of adding it again.
  TerminalSessionRecord again = Session(5);
  // 100 lies past the 17 used so far, which makes this record the newest.
  again.lastUsed = Timestamp{100 * 1000000LL};
  ASSERT_TRUE(WaitFor(store->touch("pc", again))->ok());
  sessions = store->sessionsForPeer("pc");
  EXPECT_EQ(sessions.size(), 16u);
  EXPECT_EQ(sessions.front().token, Token(5));
  // Other peers' values are written back unchanged; malformed entries of pc are gone.
  const std::string text = *prefs->GetString(kKey);
  EXPECT_NE(text.find(R"("other":{"kept":true})"), std::string::npos);
  EXPECT_EQ(text.find("short"), std::string::npos);
}

TEST(TerminalSessionStoreTest, ListRootIsReplacedAndLastRemovalDropsThePeer) {
  auto prefs = SessionsStore("[1,2]");
  auto store = TerminalSessionStore::load(prefs);
  // A root that is a list cannot hold peers; the touch starts a fresh object with pc alone in it.
  ASSERT_TRUE(WaitFor(store->touch("pc", Session(1)))->ok());
  const auto root = util::ParseJson(*prefs->GetString(kKey));
  ASSERT_TRUE(root.ok() && root->is_object());
  EXPECT_EQ(root->size(), 1u);
  ASSERT_TRUE(WaitFor(store->remove("pc", Token(1)))->ok());
  EXPECT_EQ(prefs->GetString(kKey), "{}");
}

TEST(TerminalSessionStoreTest, TouchThenRemoveRunInOrderAfterAFailure) {
  auto prefs = SessionsStore("");
  // A failing store reports the error but still takes the value, so its text shows what the last
  // call left.
  prefs->set_fail_writes(true);
  auto store = TerminalSessionStore::load(prefs);
  const auto touched = store->touch("pc", Session(1));
  const auto removed = store->remove("pc", Token(1));
  EXPECT_FALSE(WaitFor(touched)->ok());
  EXPECT_FALSE(WaitFor(removed)->ok());
  // The removal ran after the failed touch: nothing of the record is left.
  EXPECT_EQ(prefs->GetString(kKey), "{}");
  // Both writes are counted, though both failed: the first failure did not cancel the second call.
  EXPECT_EQ(prefs->writes(), 2);
}

// A ping operation whose answers the test gives by hand.
struct ManualPing {
  std::vector<std::string> addresses;
  std::vector<util::Completer<PingResult>> answers;
  bool throws = false;
  // The lambda holds this, so the ManualPing must outlive the store that calls it.
  PingStateStore::PingOperation Fn() {
    return [this](const std::string& address, std::chrono::milliseconds timeout) {
      EXPECT_EQ(timeout, std::chrono::milliseconds(3000));
      if (throws) throw std::runtime_error("bridge gone");
      addresses.push_back(address);
      util::Completer<PingResult> complete;
      const auto p = complete.pending();
      // The completer kept here and the pending returned share one outcome: calling answers[0]
      // later settles that ping.
      answers.push_back(complete);
      return p;
    };
  }
};

TEST(PingStateStoreTest, OnePingPerPeerAtATime) {
  ManualPing op;
  PingStateStore store(op.Fn());
  int notified = 0;
  store.AddListener([&] { ++notified; });
  // An empty peer or address gives an empty result, and no listener is told.
  EXPECT_EQ(**WaitFor(store.ping("p1", "")), std::nullopt);
  EXPECT_EQ(**WaitFor(store.ping("", "100.64.0.2")), std::nullopt);
  const auto first = store.ping("p1", "100.64.0.2");
  EXPECT_TRUE(store.isInflight("p1"));
  EXPECT_EQ(notified, 1);
  // A second ping while the first runs: the last result (none yet), no ping, no notice.
  EXPECT_EQ(**WaitFor(store.ping("p1", "100.64.0.2")), std::nullopt);
  EXPECT_EQ(op.addresses.size(), 1u);
  EXPECT_EQ(notified, 1);
  const auto other = store.ping("p2", "100.64.0.3");  // side by side
  EXPECT_EQ(op.addresses.size(), 2u);
  op.answers[0](PingResult{true, 12.5, "direct", ""});
  const auto got = WaitFor(first);
  ASSERT_TRUE(got && got->ok() && got->value().has_value());
  EXPECT_EQ(got->value()->latencyMs, 12.5);
  EXPECT_FALSE(store.isInflight("p1"));
  EXPECT_EQ(store.resultFor("p1")->via, "direct");
  // Three notices: the start of p1, the start of p2 and the end of p1.
  EXPECT_EQ(notified, 3);
  op.answers[1](halvern::Error::New("timed out"));
  // A failed operation becomes a result with error text, not a failed pending.
  EXPECT_EQ(WaitFor(other)->value()->error, "timed out");
}

TEST(PingStateStoreTest, AThrowIsRecordedAsNotOk) {
  ManualPing op;
  op.throws = true;
  PingStateStore store(op.Fn());
  const auto got = WaitFor(store.ping("p1", "100.64.0.2"));
  ASSERT_TRUE(got && got->ok());
  // An exception ends as a result too, with its what() text as the error.
  EXPECT_EQ(got->value(), (PingResult{false, 0, "", "bridge gone"}));
  EXPECT_FALSE(store.isInflight("p1"));
  EXPECT_FALSE(store.resultFor("p1")->ok);
}

TEST(PingStateStoreTest, ClearAllNotifiesOnlyWhenThereWasSomething) {
  ManualPing op;
  PingStateStore store(op.Fn());
  int notified = 0;
  store.AddListener([&] { ++notified; });
  store.clearAll();
  EXPECT_EQ(notified, 0);
  (void)store.ping("p1", "100.64.0.2");
  store.clearAll();
  // One notice for the start of the ping and one for the clearing; the open ping alone was
  // something to clear.
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(store.isInflight("p1"));
}

}  // namespace
}  // namespace velmora::state
