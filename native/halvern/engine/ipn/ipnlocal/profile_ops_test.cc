// Profile operations on a backend whose coordination clients are fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ipn/ipnlocal/lifecycle_test_util.h"

namespace halvern::ipnlocal::testing {
namespace {

// Replaces the backend's client generator with one that hands out fakes and counts them in gens_,
// so a test can tell whether an operation started the node again.
class ProfileOpsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (!b_) return;
    BackendAccess::setCCGen(*b_, [this](const controlclient::Options&) {
      gens_++;
      return Result<std::shared_ptr<controlclient::Client>>(
          std::shared_ptr<controlclient::Client>(std::make_shared<FakeControlClient>(ts_.log)));
    });
  }
  // Saves a logged-in profile as the current one; returns its ID.
  ipn::ProfileID saveProfile(const std::string& controlURL, const std::string& login) {
    // The node ID and login name together make this a completed login, which is what gives a
    // profile an ID and a place in the known list. Without them the returned ID would be empty.
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = controlURL;
    p.WantRunning = true;
    p.Persist.emplace();
    p.Persist->PrivateNodeKey = key::NewNode();
    p.Persist->NodeID = corvcfg::StableNodeID("node-" + login);
    p.Persist->UserProfile.LoginName = login;
    // The remainder is 0 to 999, so adding 1 keeps the user ID between 1 and 1000 and never zero.
    p.Persist->UserProfile.ID = corvcfg::UserID(static_cast<int64_t>(std::hash<std::string>{}(login) % 1000 + 1));
    BackendAccess::setPrefsRecord(*b_, p);
    return b_->CurrentProfile().ID;
  }

  std::atomic<int> gens_{0};
};

TEST_F(ProfileOpsTest, SwitchingToTheCurrentProfileDoesNothing) {
  const ipn::ProfileID a = saveProfile("https://one.example.test", "alice@one");
  ASSERT_FALSE(a.empty());
  const int before = gens_.load();
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the call succeeded.
  EXPECT_FALSE(b_->SwitchProfile(a));
  EXPECT_EQ(gens_.load(), before);
  EXPECT_EQ(b_->CurrentProfile().ID, a);
  EXPECT_TRUE(b_->SwitchProfile("ffff")) << "an unknown profile fails";
}

TEST_F(ProfileOpsTest, DialPlanIsKeptForTheSameServerOnly) {
  const ipn::ProfileID a = saveProfile("https://one.example.test", "alice@one");
  // A blank profile has to become current before the next save. Otherwise bob's login would be
  // written over alice's record, since a login that matches no known profile updates the current
  // one.
  ASSERT_FALSE(b_->NewProfile());
  const ipn::ProfileID b = saveProfile("https://one.example.test", "bob@one");
  ASSERT_FALSE(b_->NewProfile());
  const ipn::ProfileID c = saveProfile("https://two.example.test", "carol@two");
  ASSERT_EQ(b_->ListProfiles().size(), 3u);

  ASSERT_FALSE(b_->SwitchProfile(a));
  // The plan is planted after switching to a, because leaving c changes the server and would clear
  // it. Going from a to b keeps the URL and the plan; going from b to c changes the URL and drops
  // it.
  LifecycleAccess::setDialPlan(*b_);
  ASSERT_FALSE(b_->SwitchProfile(b));
  EXPECT_TRUE(LifecycleAccess::hasDialPlan(*b_));
  ASSERT_FALSE(b_->SwitchProfile(c));
  EXPECT_FALSE(LifecycleAccess::hasDialPlan(*b_));
  EXPECT_EQ(b_->CurrentProfile().ID, c);
}

TEST_F(ProfileOpsTest, DeletingOtherProfileLeavesNodeAndCurrentOneRestartsEmpty) {
  const ipn::ProfileID a = saveProfile("https://one.example.test", "alice@one");
  ASSERT_FALSE(b_->NewProfile());
  const ipn::ProfileID b = saveProfile("https://one.example.test", "bob@one");
  const int before = gens_.load();
  // Earlier profile changes have already logged this transition, so the checks below compare
  // against a baseline instead of an absolute count.
  const int resets = ts_.log->Count("-> NoState");

  ASSERT_FALSE(b_->DeleteProfile(a));
  // No new client and no further NoState transition show that the running node was left alone.
  EXPECT_EQ(gens_.load(), before);
  EXPECT_EQ(ts_.log->Count("-> NoState"), resets);
  EXPECT_EQ(b_->CurrentProfile().ID, b);
  EXPECT_FALSE(b_->DeleteProfile(a)) << "an unknown profile is not an error";

  ASSERT_FALSE(b_->DeleteProfile(b));
  EXPECT_EQ(ts_.log->Count("-> NoState"), resets + 1);
  EXPECT_EQ(gens_.load(), before + 1) << "started again";
  EXPECT_TRUE(b_->CurrentProfile().ID.empty());
  EXPECT_TRUE(b_->ListProfiles().empty());
}

// A helper thread holds the backend lock while NewProfile is called. If the health check moved
// behind the lock, the call would wait for a release that comes only after it returns, and the
// test would hang.
TEST_F(ProfileOpsTest, NewProfileWithUnhealthyStoreFailsBeforeLocking) {
  BackendAccess::health(*b_).SetUnhealthy(ipn::StateStoreHealth(), {{"error", "disk full"}});
  std::atomic<bool> held{false};
  DoneChan release(0);
  std::thread holder([&] {
    BackendAccess::whileLocked(*b_, [&] {
      held = true;
      // Blocks with the lock held until release is closed by the main thread.
      release.Recv();
    });
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Error err = b_->NewProfile();  // would block on the held lock
  release.Close();
  holder.join();
  EXPECT_EQ(err.Message(), "cannot log in when state store is unhealthy");
}

TEST_F(ProfileOpsTest, ResetAuthEmptiesTheMachineKeyAndProfiles) {
  saveProfile("https://one.example.test", "alice@one");
  ASSERT_FALSE(ts_.store->WriteState(ipn::StateKey("_machinekey"), std::string_view("privkey:1234")));
  ASSERT_FALSE(b_->ResetAuth());
  auto mk = ts_.store->ReadState(ipn::StateKey("_machinekey"));
  // Either outcome is accepted: the key may be gone from the store or present with an empty value.
  EXPECT_TRUE(!mk.ok() || mk->empty());
  EXPECT_TRUE(b_->ListProfiles().empty());
  EXPECT_TRUE(b_->CurrentProfile().ID.empty());

  // The emptied key is no error: the next start makes a new one.
  ipn::Options o;
  o.UpdatePrefs = ipn::NewPrefs();
  o.UpdatePrefs->WantRunning = true;
  ASSERT_FALSE(b_->Start(o));
  mk = ts_.store->ReadState(ipn::StateKey("_machinekey"));
  ASSERT_TRUE(mk.ok());
  EXPECT_TRUE(mk->starts_with("privkey:")) << *mk;
  // "privkey:" is 8 characters and the key text 64, so a complete key is 72 characters long. The
  // planted "privkey:1234" is 12, so it could not pass.
  EXPECT_EQ(mk->size(), 8u + 64u);
}

// Adds a real state root on disk, so that profile directories can be created, removed and checked
// for survival.
class ProfileDataTest : public ProfileOpsTest {
 protected:
  void SetUp() override {
    ProfileOpsTest::SetUp();
    // The process ID and test name keep tests running in parallel out of each other's directories;
    // anything left under the same name is removed first.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("h68-profile-data-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (b_) b_->SetVarRoot(root_.string());
  }
  void TearDown() override {
    // The backend goes down before its state root is removed.
    ProfileOpsTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  static void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "sentinel";
  }
  std::filesystem::path root_;
};

TEST_F(ProfileDataTest, MalformedProfileIDsRemoveNothing) {
  const std::filesystem::path outside = root_ / "x" / "sentinel";
  touch(outside);
  // Each ID breaks the rule differently: a path upwards, a nested path, no characters, upper-case
  // digits, and 17 digits where 16 is the limit.
  for (const std::string id : {"../x", "a/b", "", "ABCD", "0123456789abcdef0"}) {
    SCOPED_TRACE(id);
    // For "../x" this resolves to the outside sentinel, so a delete that followed the path would
    // remove that file.
    touch(root_ / "profile-data" / id / "sentinel");
    auto p = LifecycleAccess::profileDataPath(*b_, id);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), id.empty() ? "invalid empty profile ID" : Sprintf("invalid profile ID %q", id));
    // Deleting a malformed ID reports success; what matters is that the sentinel is still there
    // afterwards.
    EXPECT_FALSE(b_->DeleteProfile(id));
    EXPECT_TRUE(std::filesystem::exists(root_ / "profile-data" / id / "sentinel"));
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(ProfileDataTest, DeletingAProfileRemovesItsDataDirectory) {
  const ipn::ProfileID a = saveProfile("https://one.example.test", "alice@one");
  ASSERT_FALSE(b_->NewProfile());
  // Saving bob makes a second profile current, so deleting a exercises the data removal without
  // restarting the node.
  saveProfile("https://one.example.test", "bob@one");
  auto dir = LifecycleAccess::profileMkdirAll(*b_, a, {"files"});
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, (root_ / "profile-data" / a / "files").string());
  // A file inside a subdirectory means the removal has to be recursive to pass.
  touch(std::filesystem::path(*dir) / "f");
  ASSERT_FALSE(b_->DeleteProfile(a));
  EXPECT_FALSE(std::filesystem::exists(root_ / "profile-data" / a));
}

TEST_F(ProfileDataTest, NoStateRootMeansNoDataDirectory) {
  b_->SetVarRoot("");
  auto p = LifecycleAccess::profileDataPath(*b_, "abcd");
  ASSERT_TRUE(p.ok());
  // A missing root is not an error for the path lookup, but creating a directory fails. The empty
  // ID is tested before the root, which is why the last check sees "profile not found" although
  // the root is missing too.
  EXPECT_EQ(*p, "");
  EXPECT_EQ(LifecycleAccess::profileMkdirAll(*b_, "abcd").error().Message(), "profile local data storage unavailable");
  EXPECT_EQ(LifecycleAccess::profileMkdirAll(*b_, "").error().Message(), "profile not found");
}

}  // namespace
}  // namespace halvern::ipnlocal::testing
