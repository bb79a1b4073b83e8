// The devices list's freshness: status-driven refreshes, the quiet poll,
// the retry schedule, 429 and 401, and that older duplicates are only
// hidden (no DELETE reaches the service).
#include "app/ui/devices/peers_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/ui/devices/devices_test_util.h"

namespace velmora::devices {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PeersFeedTest : public DevicesTest {
 protected:
  // Lets the constructor's own refresh finish and then zeroes the counter, so tests count only the
  // notifications they cause themselves.
  PeersFeed& Start() {
    feed_ = std::make_unique<PeersFeed>(FeedDeps());
    feed_->AddListener([this] { notifications_++; });
    Settle();
    notifications_ = 0;
    return *feed_;
  }
  void Advance(milliseconds by) {
    clock_.Advance(by);
    Settle();
  }
  std::unique_ptr<PeersFeed> feed_;
  int notifications_ = 0;
};

TEST_F(PeersFeedTest, StoppedTunnelListsOnlyTheServiceAndDeletesNoDuplicate) {
  service_.nodes = {Seen(Node("1", "nas", false), 100), Seen(Node("2", "nas", true), 200), Node("3", "cam", true)};
  PeersFeed& feed = Start();
  EXPECT_EQ(connection_.engineCalls, 0);
  ASSERT_EQ(feed.peers().size(), 2u);
  // Both survivors are online, so host names decide the order: "cam" before "nas". Of the two
  // "nas" records, id 2 wins with lastSeen 200 over 100.
  EXPECT_EQ(feed.peers()[0]->id, "3");
  EXPECT_EQ(feed.peers()[1]->id, "2");
  EXPECT_EQ(service_.count("DELETE"), 0);
  EXPECT_TRUE(Logged("peers: hiding 1 duplicate-hostname node(s)"));
}

TEST_F(PeersFeedTest, WakeEntrySurvivesARefresh) {
  PeerInfo s = Node("41", "desk", false);
  s.macs = {"aa:bb:cc:dd:ee:ff"};
  service_.nodes = {s};
  connection_.SetRunning(true);
  connection_.engine = {Node("e41", "desk", false, "100.64.0.41")};
  PeersFeed& feed = Start();
  ASSERT_EQ(feed.peers().size(), 1u);
  // The records have different ids and meet by host name. The merged one takes the engine's id and
  // keeps the service's MAC.
  EXPECT_EQ(feed.peers()[0]->id, "e41");
  EXPECT_EQ(feed.peers()[0]->macs, s.macs);
}

TEST_F(PeersFeedTest, UnchangedPollNotifiesNothing) {
  service_.nodes = {Node("1", "a", true, "100.64.0.1")};
  PeersFeed& feed = Start();
  // Holding the pointer keeps the old object alive, so its address cannot be reused and the
  // comparisons below stay meaningful.
  const Peer first = feed.peers()[0];
  const size_t calls = service_.calls.size();
  Advance(seconds(3));
  EXPECT_EQ(service_.calls.size(), calls + 1) << "one quiet poll";
  EXPECT_EQ(notifications_, 0);
  EXPECT_EQ(feed.peers()[0], first);
  // A changed byte counter is a visible change, so the record gets a new object. The poll is
  // quiet, hence one notification and none for loading.
  service_.nodes[0].rxBytes = 1;
  Advance(seconds(3));
  EXPECT_EQ(notifications_, 1);
  EXPECT_NE(feed.peers()[0], first);
}

TEST_F(PeersFeedTest, StatusRefreshesOncePerSequenceAndSpacing) {
  connection_.SetRunning(true, 5);
  Start();
  const int before = service_.count("GET nodes");
  connection_.Notify();  // the handled eventSeq
  Advance(seconds(4));
  connection_.SetRunning(true, 6);  // a new sequence, 4 s after the last status refresh
  Settle();
  const int afterNew = service_.count("GET nodes");
  // The sequence is new, but no time has passed since the last status refresh, so the spacing
  // check refuses it.
  connection_.SetRunning(true, 7);  // within 3 s of that one
  Settle();
  EXPECT_EQ(service_.count("GET nodes"), afterNew);
  // Only the exit node's change goes through at once.
  connection_.exitNode = "e9";
  connection_.SetRunning(true, 7);
  Settle();
  EXPECT_EQ(service_.count("GET nodes"), afterNew + 1);
  // The quiet poll in the four seconds accounts for one request.
  EXPECT_EQ(afterNew, before + 2);
}

TEST_F(PeersFeedTest, RetriesFollowTheScheduleWhileThePollIsStopped) {
  service_.nodesFailure = halvern::Error::New("connection refused");
  PeersFeed& feed = Start();
  ASSERT_TRUE(feed.error().has_value());
  EXPECT_EQ(*feed.error(), "connection refused");
  // Needed for the schedule to start: while the poll timer is armed, a failure leaves the next
  // attempt to the poll.
  feed.pausePoll();
  feed.refresh();
  Settle();
  std::vector<int> gaps;
  for (int i = 0; i < 7; ++i) {
    const int before = service_.count("GET nodes");
    int waited = 0;
    // The cap of 60 s ends a round in which no request comes, so a 60 in gaps means "nothing was
    // sent".
    while (service_.count("GET nodes") == before && waited < 60) {
      Advance(seconds(1));
      waited++;
    }
    gaps.push_back(waited);
  }
  // The fifth wait would double to 32 s but is capped at 30. The two 60s show that the feed has
  // given up.
  EXPECT_EQ(gaps, (std::vector<int>{2, 4, 8, 16, 30, 60, 60}));
  // Giving up leaves the counter at 5; only a success, a manual retry or a sign-in after a 401
  // resets it.
  EXPECT_EQ(feed.retryAttempt(), 5);
  EXPECT_TRUE(Logged("refresh: scheduling retry 5/5 in 30s"));
}

TEST_F(PeersFeedTest, RateLimitShowsTheMessageWithoutRetry) {
  service_.nodesFailure = FakeService::Api(429, "slow down");
  PeersFeed& feed = Start();
  feed.pausePoll();
  feed.refresh();
  Settle();
  EXPECT_EQ(feed.error().value_or(""), "slow down");
  const int before = service_.count("GET nodes");
  // With the poll paused and no retry scheduled for a 429, nothing is left that could send a
  // request.
  Advance(seconds(60));
  EXPECT_EQ(service_.count("GET nodes"), before);
}

TEST_F(PeersFeedTest, AuthFailureStopsUntilTheNextSignIn) {
  service_.nodesFailure = FakeService::Api(401, "no token");
  PeersFeed& feed = Start();
  EXPECT_TRUE(feed.authStopped());
  EXPECT_EQ(service_.logouts, 1);
  const int before = service_.count("GET nodes");
  // Long enough for ten polls, had the timer survived the 401.
  Advance(seconds(30));
  connection_.SetRunning(true, 9);
  Settle();
  EXPECT_EQ(service_.count("GET nodes"), before) << "no poll, no status refresh";
  service_.nodesFailure.reset();
  service_.nodes = {Node("1", "a", true)};
  service_.SignIn();
  Settle();
  EXPECT_FALSE(feed.authStopped());
  // Exactly one request: the sign-in refreshes at once, and the newly armed poll is not due for
  // another 3 s.
  EXPECT_EQ(service_.count("GET nodes"), before + 1);
  EXPECT_EQ(feed.peers().size(), 1u);
  EXPECT_TRUE(feed.polling());
}

TEST_F(PeersFeedTest, LoadingRefreshBlocksOthersAndClearPingForces) {
  service_.heldNodes.emplace();
  PeersFeed& feed = Start();
  EXPECT_TRUE(feed.loading());
  // Returns at once because the first reply is still held. The poll that comes due in the next 3 s
  // skips its turn for the same reason, so the count stays at one.
  feed.refresh({.clearPing = true});
  Advance(seconds(3));
  EXPECT_EQ(service_.count("GET nodes"), 1);
  service_.heldNodes->operator()(std::vector<PeerInfo>{});
  service_.heldNodes.reset();
  Settle();
  EXPECT_FALSE(feed.loading());
  feed.refresh({.clearPing = true});
  Settle();
  // clearPing is passed on to the service call, where it appears as force=1.
  EXPECT_EQ(service_.calls.back(), "GET nodes force=1");
}

}  // namespace
}  // namespace velmora::devices
