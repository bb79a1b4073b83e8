// The standalone updater: its arguments, the swap of current with the
// restart faked, the rollback when the restart fails, and the sweep of
// what an interrupted update leaves.
#include "helper/update/standalone_updater.h"

#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "helper/update/update_tree_test_util.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;

TEST(ParseUpdaterArgs, Table) {
  // "+501" carries a plus sign on purpose, to show that the parser accepts it.
  const std::vector<std::string> base = {"--velmora-update", "--staging=/s", "--target=/t", "--uid=+501", "--gid=20",
                                         "--currentversion=1.0.2"};
  std::optional<UpdaterArgs> a = ParseUpdaterArgs(base);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->uid, 501);
  EXPECT_EQ(a->gid, 20);
  EXPECT_EQ(a->dirs.state_dir, kDefaultStateDir);
  // Sends the parsed arguments through UpdaterCommand and back, which fails if the two functions
  // disagree on a required name.
  EXPECT_EQ(ParseUpdaterArgs(UpdaterCommand("/p", *a)).value().staging, "/s");
  auto without = [&](size_t i) {
    std::vector<std::string> v = base;
    v.erase(v.begin() + static_cast<long>(i));
    return v;
  };
  // Starts at 1 because the parser does not look for the mode flag at index 0. Each of the other
  // five is required.
  for (size_t i = 1; i < base.size(); i++) EXPECT_FALSE(ParseUpdaterArgs(without(i)).has_value()) << base[i];
  std::vector<std::string> bad = base;
  bad[3] = "--uid=abc";
  EXPECT_FALSE(ParseUpdaterArgs(bad).has_value());
  std::vector<std::string> empty = base;
  // An empty value is still a given value, so parsing succeeds; the empty path is refused later,
  // when the release folder is checked.
  empty[1] = "--staging=";
  ASSERT_TRUE(ParseUpdaterArgs(empty).has_value());
  EXPECT_EQ(ParseUpdaterArgs(empty)->staging, "");
}

// Adds release 1.0.3 next to the 1.0.2 that the tests treat as running, so a swap has somewhere to
// go. The JSON written in SetUp is where a successful run gets the version it reports.
class StandaloneUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.root() + "/releases/1.0.3/bin");
    UpdateTree::Write(tree_.root() + "/releases/1.0.3/velmora-release.json", R"({"id":"velmora","version":"1.0.3"})");
  }
  // A systemctl that ends with status.
  std::string FakeSystemctl(int status) {
    // The script appends its arguments to systemctl.log before it exits, so a test can see what
    // was called and how often. The status is part of the file name, which keeps the variants
    // apart.
    const std::string path = tree_.dirs.state_dir + "/systemctl-" + std::to_string(status);
    UpdateTree::Write(path, "#!/bin/sh\necho \"$@\" >> " + tree_.dirs.state_dir + "/systemctl.log\nexit " +
                                std::to_string(status) + "\n");
    // Without the execute bits the updater could not start the script, and even the case with
    // status 0 would fail.
    chmod(path.c_str(), 0755);
    return path;
  }
  // Goes through UpdaterCommand and not straight to a struct, so each run also covers the command
  // line a real start would use. The target is fixed to 1.0.2.
  int Run(const std::string& staging, const std::string& systemctl) {
    UpdaterArgs a{.staging = staging, .target = tree_.root() + "/releases/1.0.2", .current_version = "1.0.2",
                  .uid = 1000, .gid = 1000, .dirs = tree_.dirs, .systemctl = systemctl};
    return StandaloneUpdater(UpdaterCommand("velmora-helper", a));
  }
  UpdateTree tree_;
};

TEST_F(StandaloneUpdaterTest, SwapsAndRestarts) {
  EXPECT_EQ(Run(tree_.root() + "/releases/1.0.3", FakeSystemctl(0)), 0);
  EXPECT_EQ(tree_.Current(), "releases/1.0.3");
  EXPECT_EQ(tree_.Result(), R"({"ok":true,"version":"1.0.3"})");
  // The log is appended to, so an exact match on one line also proves that the service was
  // restarted only once.
  EXPECT_EQ(UpdateTree::Read(tree_.dirs.state_dir + "/systemctl.log"), "try-restart velmora-helper.service\n");
  EXPECT_TRUE(fs::exists(tree_.root() + "/releases/1.0.2/bin/velmora")) << "the old release is the backup";
  struct stat st{};
  // The result has to be readable by the app, which runs as the user, while the log stays closed
  // to others.
  ASSERT_EQ(stat((tree_.dirs.state_dir + "/update-result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((tree_.dirs.log_dir + "/update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StandaloneUpdaterTest, FailuresLeaveTheOldReleaseCurrent) {
  // A link planted at the result path is replaced, never written through.
  const std::string victim = tree_.dirs.state_dir + "/victim";
  UpdateTree::Write(victim, "keep");
  fs::create_symlink(victim, tree_.dirs.state_dir + "/update-result.json");
  // The swap itself works here and only the restart fails, so finding 1.0.2 current afterwards
  // proves that the link was moved back.
  EXPECT_EQ(Run(tree_.root() + "/releases/1.0.3", FakeSystemctl(1)), 1);
  EXPECT_EQ(tree_.Current(), "releases/1.0.2");
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted, so
  // "error" stands first although it is added last.
  EXPECT_EQ(tree_.Result(), R"({"error":"kickstart-failed","ok":false,"version":"1.0.2"})");
  EXPECT_EQ(UpdateTree::Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(tree_.dirs.state_dir + "/update-result.json"));

  // Each path fails a different check: an empty one has no release shape, the next lies in another
  // tree, 1.0.2 is the running release itself, and 9.9 has the right shape but no folder.
  for (const std::string& staging : {std::string(), std::string("/tmp/elsewhere/releases/1.0.3"),
                                    tree_.root() + "/releases/1.0.2", tree_.root() + "/releases/9.9"}) {
    // The fake systemctl would succeed, so status 1 has to come from the refusal before the
    // restart.
    EXPECT_EQ(Run(staging, FakeSystemctl(0)), 1) << staging;
    EXPECT_EQ(tree_.Current(), "releases/1.0.2") << staging;
    EXPECT_EQ(tree_.Result(), R"({"error":"swap-failed","ok":false,"version":"1.0.2"})") << staging;
  }
  // --target, --uid, --gid and --currentversion are left out, which gives status 2 and not 1. The
  // message must still land in the folder named by --log-dir.
  EXPECT_EQ(StandaloneUpdater({"velmora-helper", "--velmora-update", "--staging=/s", "--log-dir=" + tree_.dirs.log_dir}),
            2);
  EXPECT_NE(UpdateTree::Read(tree_.dirs.log_dir + "/update.log").find("standalone updater: missing arguments"),
            std::string::npos);
}

TEST_F(StandaloneUpdaterTest, SweepsWhatAnInterruptedUpdateLeft) {
  // Plants one leftover of each kind: an unfinished release, a link that was not renamed, and an
  // archive copy.
  fs::create_directories(tree_.root() + "/releases/.partial-1.0.4-abc/bin");
  fs::create_symlink("releases/1.0.3", tree_.root() + "/current.new-abc");
  fs::create_directories(tree_.dirs.state_dir + "/updates");
  UpdateTree::Write(tree_.dirs.state_dir + "/updates/x.tar.zst", "x");
  SweepLeftovers(tree_.root(), tree_.dirs);
  EXPECT_FALSE(fs::exists(tree_.root() + "/releases/.partial-1.0.4-abc"));
  // is_symlink looks at the link itself, while exists would follow it to the release.
  EXPECT_FALSE(fs::is_symlink(tree_.root() + "/current.new-abc"));
  EXPECT_TRUE(fs::is_empty(tree_.dirs.state_dir + "/updates"));
  // "current" lacks the ".new-" part and 1.0.3 lacks the ".partial-" prefix, so the sweep must
  // leave both alone.
  EXPECT_EQ(tree_.Current(), "releases/1.0.2");
  EXPECT_TRUE(fs::exists(tree_.root() + "/releases/1.0.3"));
}

}  // namespace
}  // namespace velmora::helper::update
