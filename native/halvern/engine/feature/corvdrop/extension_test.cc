/*
 * Runs Extension against a fake host and backend, mostly by calling the hooks it registered, as
 * the backend would. init sets the profile and registers the hooks; running then delivers the
 * Running state and a self node, without which status and targets give only refusals. Received
 * files land in a temporary root, while log lines and notifications are collected for comparison.
 */
#include "feature/corvdrop/extension.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "feature/corvdrop/corvdrop_test_util.h"
#include "ipn/ipnstate/ipnstate.h"

namespace halvern::corvdrop {
namespace {

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be made by make_shared, since Init takes weak pointers to the object for its hooks.
    ext_ = std::make_shared<Extension>(logger::FromLines([this](std::string_view l) {
                                         MutexLock lk(mu_);
                                         logs_.emplace_back(l);
                                       }),
                                       sb_);
  }
  void init(ipn::LoginProfileView p) {
    host_.profile = std::move(p);
    // An Error is true when it holds a failure, so this asserts success.
    ASSERT_FALSE(ext_->Init(host_));
  }
  // The default user 7 matches the profiles used here, so nodes of user 7 count as the own user's
  // and those of user 9 as another's.
  void running(bool fileSharing = true, int64_t uid = 7) {
    for (auto& f : host_.hooks.BackendStateChange) f(ipn::State::Running);
    for (auto& f : host_.hooks.OnSelfChange) f(testNode("nself", "self", uid, true, {}, fileSharing));
  }
  TempRoot root_;
  FakeSafeBackend sb_{root_.dir()};
  FakeHost host_;
  std::shared_ptr<Extension> ext_;
  Mutex mu_;
  std::vector<std::string> logs_ HV_GUARDED_BY(mu_);
};

TEST_F(ExtensionTest, ProfileChoosesTheFolderAndManager) {
  init(testProfile(7, "a@b@c"));
  auto m = ext_->manager();
  ASSERT_NE(m, nullptr);
  // Both @ signs are replaced, not just the first.
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("files/a-b-c-uid-7")));
  // Same node: the manager stays.
  for (auto& f : host_.hooks.ProfileStateChange) f(testProfile(7, "a@b@c"), {}, true);
  EXPECT_EQ(ext_->manager(), m);
  // Another profile: a new manager.
  for (auto& f : host_.hooks.ProfileStateChange) f(testProfile(8, "d@e"), {}, false);
  // m still holds the first manager, so its address can't be reused and a different pointer proves
  // that a new one was made.
  EXPECT_NE(ext_->manager(), m);
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("files/d-e-uid-8")));
  // No user: none, and the store answers ErrNoCorvdrop.
  for (auto& f : host_.hooks.ProfileStateChange) f(testProfile(0, "x@y"), {}, false);
  EXPECT_EQ(ext_->manager(), nullptr);
  EXPECT_EQ(ext_->WaitingFiles().error(), ErrNoCorvdrop());
  // Shutting down without a manager is no error.
  EXPECT_FALSE(ext_->Shutdown());
}

TEST_F(ExtensionTest, NoStateDirectoryOrLoginLeavesCorvdropOff) {
  // Declared before the extension that keeps a pointer to it, so it outlives that extension.
  FakeSafeBackend noRoot("");
  auto e = std::make_shared<Extension>(logger::FromLines([this](std::string_view l) {
                                         MutexLock lk(mu_);
                                         logs_.emplace_back(l);
                                       }),
                                       noRoot);
  host_.profile = testProfile(7, "a@b");
  ASSERT_FALSE(e->Init(host_));
  EXPECT_EQ(e->manager(), nullptr);
  init(testProfile(7, ""));
  EXPECT_EQ(ext_->manager(), nullptr);
  // Taken only after the last call that logs, because the logger callback locks the same mutex.
  MutexLock lk(mu_);
  // Each failed start logs two lines: the reason from fileRoot, then the general one from
  // onChangeProfile.
  const std::vector<std::string> want = {"corvdrop: Corvdrop disabled; no state directory",
                                         "corvdrop: no Corvdrop directory configured",
                                         "corvdrop: corvdrop: no active login; can't select a target directory",
                                         "corvdrop: no Corvdrop directory configured"};
  EXPECT_EQ(logs_, want);
}

TEST_F(ExtensionTest, TargetStatusTable) {
  init(testProfile(7, "a@b"));
  auto& nb = *host_.nb;
  nb.urls["nA"] = "http://100.64.0.2:1";
  nb.urls["nOther"] = "http://100.64.0.3:1";
  nb.targetCaps.insert("nTarget");
  nb.urls["nTarget"] = "http://100.64.0.4:1";
  // Copies a plain test node and changes its OS, since a view gives read access only.
  auto tv = [] {
    corvcfg::Node n = *testNode("nTV", "tv", 7).AsStruct();
    corvcfg::Hostinfo hi;
    hi.OS = "tvOS";
    n.Hostinfo = corvcfg::HostinfoView(hi);
    return corvcfg::NodeView(n);
  }();
  auto status = [&](const corvcfg::NodeView& n) {
    ipnstate::PeerStatus ps;
    for (auto& f : host_.hooks.SetPeerStatus) f(ps, n, nb);
    // Throws, and so fails the test, if the hook left the field unset.
    return ps.CorvdropTarget.value();
  };
  const auto a = testNode("nA", "a", 7);
  EXPECT_EQ(status(a), 3);  // not Running (Starting, or never told)
  for (auto& f : host_.hooks.BackendStateChange) f(ipn::State::Starting);
  EXPECT_EQ(status(a), 3);
  EXPECT_EQ(ext_->FileTargets().error().Message(), "not connected to the corvnet");
  // Running but without the capability, so the check after the state check is the one that
  // answers.
  running(false);
  EXPECT_EQ(status(a), 4);
  EXPECT_EQ(ext_->FileTargets().error().Message(), "file sharing not enabled by Corvane admin");
  running(true);
  EXPECT_EQ(status(corvcfg::NodeView()), 6);
  EXPECT_EQ(status(testNode("nA", "a", 7, false)), 5);
  EXPECT_EQ(status(tv), 7);
  // nOther has an address in urls, yet the missing capability is checked first and gives 9.
  EXPECT_EQ(status(testNode("nOther", "o", 9)), 9);
  EXPECT_EQ(status(testNode("nTarget", "t", 9)), 1);
  EXPECT_EQ(status(a), 1);
  // The own user's node passes every check up to the last and fails only for want of an address.
  EXPECT_EQ(status(testNode("nNoAPI", "n", 7)), 8);
}

TEST_F(ExtensionTest, FileTargetsAreSortedByName) {
  init(testProfile(7, "a@b"));
  running();
  auto& nb = *host_.nb;
  // Listed out of order on purpose of the check: zed comes first here and must come last in the
  // result.
  nb.peers = {testNode("n3", "zed", 7), testNode("n1", "alpha", 7), testNode("n2", "mid", 9),
              testNode("n4", "beta", 7), testNode("n5", "other", 9)};
  nb.urls = {{"n3", "http://z"}, {"n1", "http://a"}, {"n2", "http://m"}, {"n5", "http://o"}};
  nb.targetCaps.insert("n2");
  auto t = ext_->FileTargets();
  ASSERT_TRUE(t.ok());
  std::vector<std::string> names;
  for (const auto& f : *t) names.push_back(f.Node->Name + "=" + f.PeerAPIURL);
  // beta has no peer API; other is another user's without the capability.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha=http://a", "mid=http://m", "zed=http://z"}));
}

TEST_F(ExtensionTest, AwaitWaitingFilesEndsWithTheContextOrAFile) {
  init(testProfile(7, "a@b"));
  auto [ended, cancel] = WithCancel(Background());
  // Cancelled before the call, so with no files waiting the call returns the context's error
  // without blocking.
  cancel();
  auto r = ext_->AwaitWaitingFiles(ended);
  EXPECT_EQ(r.error(), ErrContextCanceled());
  auto [ctx, cancel2] = WithTimeout(Background(), 30 * kSecond);  // a hang guard only
  // The pause lets the call below start waiting first. The result doesn't depend on it: a file
  // stored earlier is found by the first look at the store.
  std::thread putter([&] {
    ::usleep(50000);
    auto body = httpapi::StringBody("data");
    (void)ext_->manager()->PutFile("n1", "arrived.txt", *body, 0, 4);
  });
  auto got = ext_->AwaitWaitingFiles(ctx);
  // Joined before the assertions, because an ASSERT that returns early would destroy a joinable
  // thread and end the process.
  putter.join();
  cancel2();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "arrived.txt");
  // The put told watchers, and the waiting-files marker follows the store.
  bool sawIncoming = false;
  for (const auto& n : host_.notifications()) sawIncoming = sawIncoming || n.IncomingFiles.has_value();
  EXPECT_TRUE(sawIncoming);
  // A fresh message, so the marker can only come from the hook.
  ipn::Notify n;
  for (auto& f : host_.hooks.MutateNotifyLocked) f(n);
  EXPECT_TRUE(n.FilesWaiting.has_value());
}

TEST_F(ExtensionTest, OutgoingUpdatesKeepOneRecordPerTransfer) {
  init(testProfile(7, "a@b"));
  const Time t0 = Time::Unix(1700000000, 0);
  // Three updates with one ID and Sent 0, 1 and 2 must leave a single record with Sent 2.
  for (int i = 0; i < 3; i++) {
    ipn::OutgoingFile f;
    f.ID = "t1";
    f.Name = "one";
    f.Started = t0;
    f.Sent = i;
    ext_->updateOutgoingFiles({{"t1", f}});
  }
  ipn::OutgoingFile g;
  g.ID = "t0";
  g.Name = "zero";
  // Same start as t1, so the name decides. By ID alone t0 would come first, which shows that the
  // list is really sorted.
  g.Started = t0;
  ext_->updateOutgoingFiles({{"t0", g}});
  auto notes = host_.notifications();
  // Four updates, four messages: updates are not merged into one, and Init added none.
  ASSERT_EQ(notes.size(), 4u);
  const auto& last = *notes.back().OutgoingFiles;
  // The last update named only t0, but its message lists t1 as well.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]->Name, "one");  // equal start: by name
  EXPECT_EQ(last[0]->Sent, 2);
  EXPECT_EQ(last[1]->Name, "zero");
}

}  // namespace
}  // namespace halvern::corvdrop
