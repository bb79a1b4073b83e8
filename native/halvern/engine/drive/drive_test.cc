/*
 * Checks name clean-up, grant parsing, view comparison and log extensions as plain calls, then
 * drives Shares against an in-memory backend. A change passes through driveWithLock into the
 * stored list and on to the fake file system and the watchers, and the tests read all three back.
 * Flags on the backend make storing fail, hide the capability map or withdraw the sharing right.
 */
#include "drive/drive.h"

#include <thread>

#include "drive/drivetest/fake_remote_fs.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/rofs/rofs.h"

namespace halvern::drive {
namespace {

// Outer spaces go and letters are lowered, while inner spaces, underscores and parentheses stay. A
// blank name, or one holding a dash, slash, dot or non-ASCII byte, is refused.
TEST(DriveNames, Normalize) {
  EXPECT_EQ(*NormalizeShareName("  Photos (2) "), "photos (2)");
  EXPECT_EQ(*NormalizeShareName("My_Docs 9"), "my_docs 9");
  for (std::string_view bad : {"a-b", "", "   ", "\xc3\xa9", "a/b", "x.y"}) {
    Result<std::string> r = NormalizeShareName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidShareName()));
  }
}

TEST(DriveNames, PermissionsAndCompare) {
  Result<Permissions> p = ParsePermissions({R"({"Shares":["docs"],"Access":"ro"})", R"({"Shares":["docs","pics"],"Access":"rw"})",
                                            R"({"Shares":["cap"],"Access":"RW"})", R"({"Shares":["none"]})"});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // docs is granted read-only and then read-write, and ends at 2. Only the exact text rw gives
  // write here: RW and a grant with no Access both come out as 1.
  EXPECT_EQ(*p, (Permissions{{"docs", 2}, {"pics", 2}, {"cap", 1}, {"none", 1}}));
  Result<Permissions> bad = ParsePermissions({"{nope"});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("unmarshal raw grants {nope: "));

  Share a{.Name = "a"}, b{.Name = "b"};
  EXPECT_LT(CompareShares(&a, &b), 0);
  EXPECT_GT(CompareShares(&b, nullptr), 0);
  EXPECT_EQ(CompareShares(nullptr, nullptr), 0);
  auto va = View(std::make_shared<Share>(Share{"a", "/p", "u", {1}}));
  EXPECT_TRUE(ShareViewsEqual(va, View(std::make_shared<Share>(Share{"a", "/p", "u", {1}}))));
  // Equality goes by content, down to the bookmark bytes, and not by pointer.
  EXPECT_FALSE(ShareViewsEqual(va, View(std::make_shared<Share>(Share{"a", "/p", "u", {2}}))));
  EXPECT_FALSE(ShareViewsEqual(va, ShareView()));
  EXPECT_TRUE(ShareViewsEqual(ShareView(), ShareView()));
}

TEST(DriveNames, LogExtensions) {
  EXPECT_EQ(parseDriveFileExtensionForLog("/docs/a.tar.gz"), ".gz");
  EXPECT_EQ(parseDriveFileExtensionForLog("/docs/dir.d/file"), "unknown");
  EXPECT_EQ(parseDriveFileExtensionForLog("/docs/.bashrc"), ".bashrc");
  EXPECT_EQ(parseDriveFileExtensionForLog("/docs/a.\"x"), "removed");
  // Spaces are dropped from the extension, whereas the quote in the case above discards it whole.
  EXPECT_EQ(parseDriveFileExtensionForLog("/docs/a. t x"), ".tx");
}

// A backend holding the list in memory.
class fakeDriveBackend : public Backend {
 public:
  void driveWithLock(const std::function<void()>& fn) override {
    MutexLock l(mu);
    fn();
  }
  // Meant to run inside driveWithLock's callback, with mu already held. The analysis cannot follow
  // the lock through a callback, so it is turned off here.
  std::vector<Share> driveSharesLocked() override HV_NO_THREAD_SAFETY_ANALYSIS { return stored; }
  Error driveStoreSharesLocked(const std::vector<Share>& s) override HV_NO_THREAD_SAFETY_ANALYSIS {
    if (failStore) return Error::New("store failed");
    stored = s;
    return Error();
  }
  std::shared_ptr<FileSystemForRemote> driveRemoteFS() override { return fs; }
  // Without a map the caller's default decides; with one, canShare answers for drive:share and
  // every other capability is denied.
  bool driveSelfHasCapOr(std::string_view cap, bool def) override {
    if (!haveMap) return def;
    return cap == "drive:share" ? canShare : false;
  }
  void driveNotifyAllWatchers(const std::vector<Share>& s) override {
    // Takes mu itself, so it must be called outside driveWithLock.
    MutexLock l(mu);
    notified.push_back(s);
  }
  // Runs fn on a real thread. A test must join tasks before the backend goes away, since
  // destroying a joinable std::thread terminates the process.
  void driveGo(std::function<void()> fn) override { tasks.emplace_back(std::move(fn)); }

  std::vector<std::vector<Share>> Notified() {
    MutexLock l(mu);
    return notified;
  }
  std::vector<std::string> Names() {
    MutexLock l(mu);
    std::vector<std::string> out;
    for (const Share& s : stored) out.push_back(s.Name);
    return out;
  }

  Mutex mu;
  std::vector<Share> stored HV_GUARDED_BY(mu);
  std::vector<std::vector<Share>> notified HV_GUARDED_BY(mu);
  std::shared_ptr<drivetest::FakeRemoteFS> fs = std::make_shared<drivetest::FakeRemoteFS>();
  bool failStore = false;
  bool haveMap = true;
  bool canShare = true;
  std::vector<std::thread> tasks;
};

TEST(DriveShares, SetRenameRemove) {
  fakeDriveBackend b;
  Shares s(b);
  for (const char* n : {"Docs", "pics", "b"}) ASSERT_FALSE(s.SetShare({.Name = n, .Path = "/x"}));
  EXPECT_THAT(b.Names(), ::testing::ElementsAre("b", "docs", "pics"));
  ASSERT_FALSE(s.SetShare({.Name = "docs", .Path = "/new"}));
  EXPECT_THAT(b.Names(), ::testing::ElementsAre("b", "docs", "pics"));
  EXPECT_EQ(s.GetShares()[1].Path, "/new");
  // Three additions and one replacement each handed the file system a full list.
  EXPECT_EQ(b.fs->sharesSet().size(), 4u);

  EXPECT_TRUE(Is(s.RenameShare("docs", "docs"), rofs::ErrExist()));
  // PICS is normalised before the comparison, so it collides with pics.
  EXPECT_TRUE(Is(s.RenameShare("docs", "PICS"), rofs::ErrExist()));
  EXPECT_TRUE(Is(s.RenameShare("nope", "other"), rofs::ErrNotExist()));
  EXPECT_TRUE(Is(s.RenameShare("docs", "a-b"), ErrInvalidShareName()));
  ASSERT_FALSE(s.RenameShare("docs", "Zed"));
  EXPECT_THAT(b.Names(), ::testing::ElementsAre("b", "pics", "zed"));

  EXPECT_TRUE(Is(s.RemoveShare("missing"), rofs::ErrNotExist()));
  ASSERT_FALSE(s.RemoveShare("B"));
  EXPECT_THAT(b.Names(), ::testing::ElementsAre("pics", "zed"));

  b.failStore = true;
  const size_t told = b.fs->sharesSet().size();
  EXPECT_EQ(s.SetShare({.Name = "new"}).Message(), "store failed");
  // A failed store ends the change before the file system is told of it.
  EXPECT_EQ(b.fs->sharesSet().size(), told);
  EXPECT_THAT(b.Names(), ::testing::ElementsAre("pics", "zed"));
}

TEST(DriveShares, NotEnabledAfterNameCheck) {
  fakeDriveBackend b;
  b.fs = nullptr;
  Shares s(b);
  // The name is checked first, so a bad one is reported as such even while drive is disabled.
  EXPECT_TRUE(Is(s.SetShare({.Name = "a-b"}), ErrInvalidShareName()));
  EXPECT_EQ(s.SetShare({.Name = "ok"}).Message(), "Corvdrive not enabled");
  EXPECT_TRUE(Is(s.RenameShare("x", "y"), ErrDriveNotEnabled()));
  EXPECT_TRUE(Is(s.RemoveShare("x"), ErrDriveNotEnabled()));
  EXPECT_TRUE(Is(s.SetServerAddr("127.0.0.1:1"), ErrDriveNotEnabled()));
  EXPECT_TRUE(b.Notified().empty());
}

TEST(DriveShares, NotifyDedupeAndCapability) {
  fakeDriveBackend b;
  Shares s(b);
  b.canShare = false;
  for (int i = 0; i < 2; i++) {
    b.driveWithLock([&] { s.NotifyCurrentSharesLocked(); });
  }
  for (auto& t : b.tasks) t.join();
  // Joined threads must go, because the later loop would otherwise join them a second time.
  b.tasks.clear();
  ASSERT_EQ(b.Notified().size(), 1u);
  EXPECT_TRUE(b.Notified()[0].empty());

  ASSERT_FALSE(s.SetShare({.Name = "docs"}));
  ASSERT_EQ(b.Notified().size(), 2u);
  s.NotifyShares(s.GetShares());
  // This list equals the one SetShare has just sent, so it is dropped and the count stays at 2.
  EXPECT_EQ(b.Notified().size(), 2u);
  b.canShare = true;
  b.driveWithLock([&] { s.NotifyCurrentSharesLocked(); });
  for (auto& t : b.tasks) t.join();
  EXPECT_EQ(b.Notified().size(), 2u);

  b.haveMap = false;
  EXPECT_FALSE(s.SharingEnabled());
  EXPECT_FALSE(s.AccessEnabled());
}

// Racing changes each notify once they hold the notification lock, and a
// list equal to the one just sent is dropped.
TEST(DriveShares, ConcurrentChangesNotifyInOrder) {
  fakeDriveBackend b;
  Shares s(b);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    // i is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&s, i] {
      for (int j = 0; j < 10; j++) EXPECT_FALSE(s.SetShare({.Name = "s" + std::to_string(i), .Path = std::to_string(j)}));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.Names().size(), 4u);
  const auto n = b.Notified();
  ASSERT_FALSE(n.empty());
  // Only neighbours must differ; a list may equal one sent earlier than its predecessor.
  for (size_t i = 1; i < n.size(); i++) EXPECT_NE(n[i], n[i - 1]);
}

}  // namespace
}  // namespace halvern::drive
