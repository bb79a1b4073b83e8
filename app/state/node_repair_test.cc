// Node repair: a second registration of this device, or one still owned by
// a guest, moves to the signed-in account; a failed move cools down.
#include "app/state/node_repair.h"

#include "app/state/tunnel_controller_test_util.h"
#include "gtest/gtest.h"

namespace velmora::state {
namespace {

using services::AuthUser;
using services::ConnectParams;

TEST(NodeRepairRulesTest, ConflictsAndGuestNames) {
  bridge::SelfStatus self;
  self.nodeID = "n7DEV";
  self.ipv4 = "100.64.0.7";
  self.ipv6 = "fd7a::7";
  auto peer = [](std::string id, std::string v4, std::string v6) {
    bridge::PeerInfo p;
    p.id = std::move(id);
    p.ipv4 = std::move(v4);
    p.ipv6 = std::move(v6);
    return p;
  };
  EXPECT_TRUE(hasConflictingSelfRegistration({peer("n7DEV", "100.64.0.9", "fd7a::7")}, self));
  EXPECT_TRUE(hasConflictingSelfRegistration({peer("n7DEV", "100.64.0.7", "fd7a::9")}, self));
  EXPECT_FALSE(hasConflictingSelfRegistration({peer("n7DEV", "100.64.0.7", "fd7a::7")}, self));
  EXPECT_FALSE(hasConflictingSelfRegistration({peer("n8DEV", "100.64.0.9", "")}, self));
  self.nodeID.clear();
  EXPECT_FALSE(hasConflictingSelfRegistration({peer("", "100.64.0.9", "")}, self));

  for (const char* yes : {"u12-guest", "u0-guest"}) EXPECT_TRUE(isGuestOwnerName(yes)) << yes;
  for (const char* no : {"U12-guest", "u12-guestx", "u-guest", "u1a-guest", "ada", ""}) {
    EXPECT_FALSE(isGuestOwnerName(no)) << no;
  }
}

class NodeRepairTest : public TunnelControllerTest {
 protected:
  void SetUp() override {
    TunnelControllerTest::SetUp();
    if (IsSkipped()) return;
    // Each up brings the engine to running, as a real one would soon after.
    fake_.On("up", [this](const bridge::testing::LoggedCall& call) {
      keys_.push_back(channel::Text(call.arguments, "authKey"));
      if (runningOnUp_) fake_.Emit(kEngineToken, Running(100 + static_cast<int64_t>(keys_.size())).dump());
      return FakeReply::Null();
    });
  }
  TunnelController& MakeRepairing() {
    TunnelControllerSeams seams;
    seams.migrateNodeCall = [this](const std::string& nodeId) {
      migrated_.push_back(nodeId);
      halvern::Result<ConnectParams> r = halvern::Error::New("migrate refused");
      if (!failMigrations_) r = ConnectParams{"", "fresh-key-" + std::to_string(migrated_.size()), ""};
      return util::Pending<ConnectParams>::Ready(r);
    };
    seams.currentUserLookup = [this] { return util::Pending<std::optional<AuthUser>>::Ready(user_); };
    return Make(std::move(seams));
  }
  void SelfAndPeers(const std::string& userName, const std::string& peerIpv4) {
    fake_.Script("selfStatus",
                 {FakeReply::Text(json{{"nodeID", "n7DEV"}, {"ipv4", "100.64.0.7"}, {"userName", userName}}.dump())});
    fake_.Script("peers", {FakeReply::Text(json::array({{{"id", "n7DEV"}, {"ipv4", peerIpv4}}}).dump())});
  }

  std::optional<AuthUser> user_ = AuthUser{5, "ada@example.com", false, "2026-01-01T00:00:00Z"};
  bool failMigrations_ = false;
  bool runningOnUp_ = true;
  std::vector<std::string> migrated_;
  std::vector<std::string> keys_;
};

TEST_F(NodeRepairTest, TwoDetectionsTenSecondsApartMigrateOnce) {
  SelfAndPeers("ada", "100.64.0.99");
  TunnelController& c = MakeRepairing();
  Emit(Running(1));
  ASSERT_EQ(migrated_, std::vector<std::string>{"n7DEV"});
  EXPECT_EQ(keys_, std::vector<std::string>{"fresh-key-1"}) << "reconnected with the key it returned";
  EXPECT_EQ(c.status().state, TunnelState::running);
  EXPECT_FALSE(c.lastError());
  Advance(seconds(10));
  Emit(Running(2));
  EXPECT_EQ(migrated_.size(), 1u);
  // Equal addresses are this device itself.
  user_.reset();
  SelfAndPeers("ada", "100.64.0.7");
  Advance(seconds(40));
  Emit(Running(3));
  EXPECT_EQ(migrated_.size(), 1u);
}

// The engine reports running only after up has returned: the move still
// succeeded, so nothing cools down.
TEST_F(NodeRepairTest, AMigrationWaitsForTheEngineToComeUp) {
  runningOnUp_ = false;
  SelfAndPeers("ada", "100.64.0.99");
  TunnelController& c = MakeRepairing();
  Emit(Running(1));
  ASSERT_EQ(migrated_.size(), 1u);
  ASSERT_EQ(keys_.size(), 1u);
  Emit({{"state", "Starting"}});
  Advance(seconds(5));
  SelfAndPeers("ada", "100.64.0.7");
  Emit(Running(2));
  EXPECT_FALSE(c.lastError());
  Emit({{"state", "Error"}});
  Advance(seconds(2));
  EXPECT_EQ(keys_.size(), 2u) << "no cool-down holds the reconnect back";
}

TEST_F(NodeRepairTest, AGuestOwnedNodeMovesToTheSignedInAccount) {
  struct Case {
    const char* userName;
    bool guestSignedIn;
    size_t migrations;
  };
  for (const Case& k : std::vector<Case>{{"u12-guest", false, 1}, {"U12-guest", false, 0},
                                         {"u12-guestx", false, 0}, {"u12-guest", true, 0}}) {
    migrated_.clear();
    user_->isGuest = k.guestSignedIn;
    SelfAndPeers(k.userName, "100.64.0.7");
    MakeRepairing();
    Emit(Running(1));
    EXPECT_EQ(migrated_.size(), k.migrations) << k.userName << (k.guestSignedIn ? " (guest)" : "");
  }
}

TEST_F(NodeRepairTest, NoSignedInUserNoMigration) {
  user_.reset();
  SelfAndPeers("u12-guest", "100.64.0.99");
  TunnelController& c = MakeRepairing();
  Emit(Running(1));
  ASSERT_TRUE(Drive(c.migrateCurrentNodeAfterSignIn()).ok());
  EXPECT_TRUE(migrated_.empty());
}

// A failed move: "device_recovery_failed", both checks again 30 s later,
// and no automatic reconnect while the cool-down lies ahead.
TEST_F(NodeRepairTest, AFailedMigrationCoolsDown) {
  failMigrations_ = true;
  SelfAndPeers("ada", "100.64.0.99");
  TunnelController& c = MakeRepairing();
  Emit(Running(1));
  ASSERT_EQ(migrated_.size(), 1u);
  EXPECT_EQ(c.lastError(), "device_recovery_failed");
  // The engine comes back by itself with the conflict gone, then drops.
  SelfAndPeers("ada", "100.64.0.7");
  Advance(seconds(5));
  Emit(Running(2));
  const size_t ups = keys_.size();
  Emit({{"state", "Error"}});
  Advance(seconds(20));
  EXPECT_EQ(keys_.size(), ups) << "no reconnect during the cool-down";
  // The retry at 30 s finds nothing to repair; the cool-down is over.
  Advance(seconds(5));
  EXPECT_EQ(migrated_.size(), 1u);
  Emit(Running(3));
  Emit({{"state", "Error"}});
  Advance(seconds(2));
  EXPECT_EQ(keys_.size(), ups + 1) << "a reconnect once the cool-down has passed";
}

TEST_F(NodeRepairTest, TheRetryRunsTheChecksAgain) {
  failMigrations_ = true;
  SelfAndPeers("u12-guest", "100.64.0.99");
  TunnelController& c = MakeRepairing();
  Emit(Running(1));
  ASSERT_EQ(migrated_.size(), 1u);
  Advance(milliseconds(29900));
  EXPECT_EQ(migrated_.size(), 1u);
  Advance(milliseconds(100));
  EXPECT_EQ(migrated_.size(), 2u);
  // It succeeds now, and the engine then reports the account's owner: no
  // more retries.
  failMigrations_ = false;
  SelfAndPeers("ada", "100.64.0.7");
  Advance(seconds(30));
  ASSERT_EQ(migrated_.size(), 3u);
  EXPECT_FALSE(c.lastError());
  Advance(seconds(120));
  EXPECT_EQ(migrated_.size(), 3u);
}

}  // namespace
}  // namespace velmora::state
