// performUpdate's validation and hand-over on a temporary install tree
// with a stub app: every refusal leaves current -> 1.0.2 and nothing
// unfinished behind; an accepted update is unpacked from root's own
// verified copy and handed to the updater once the app has exited.
#include "helper/update/update_orchestrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "gtest/gtest.h"
#include "helper/update/standalone_updater.h"
#include "helper/update/update_tree_test_util.h"
#include "runtime/task.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the orchestrator inside the test process against a temporary tree. The launch hook records
// the command line in place of starting an updater. It is called on the hand-over task, hence mu_
// around launched_.
class UpdateOrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorOptions Options() {
    OrchestratorOptions o;
    // Set explicitly because /proc/self/exe would name the test binary, which is not in the tree.
    o.own_release_dir = tree_.root() + "/releases/1.0.2";
    o.release_key_path = tree_.key_path();
    o.dirs = tree_.dirs;
    o.app_exit_wait = 5s;
    // Captures the fixture, so an orchestrator built from these options must be gone before the
    // fixture is.
    o.launch = [this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> l(mu_);
      launched_ = argv;
      return launch_error_;
    };
    return o;
  }
  // Pairs the stub's pid with the test's own user, who owns the staged files; another uid would
  // fail the owner check before the app is looked at.
  UpdatePeer App() { return {tree_.StartApp(), geteuid(), getegid()}; }
  // entries with the release record first, so a cut archive still names its version.
  static std::vector<TestEntry> InfoFirst(std::vector<TestEntry> entries) {
    // Rotating the reversed range by one moves the last entry to the front: {a, b, record} becomes
    // {record, a, b}. It needs a non-empty list whose last entry is the record.
    std::rotate(entries.rbegin(), entries.rbegin() + 1, entries.rend());
    return entries;
  }

  UpdateTree tree_;
  std::mutex mu_;
  // Stays empty until a hand-over reaches its launch.
  std::vector<std::string> launched_;
  halvern::Error launch_error_;
};

// One orchestrator and one running app serve every refusal, so each case also shows that the
// refusal before it left the tree fit for another try.
TEST_F(UpdateOrchestratorTest, Refusals) {
  const std::string good = MakeArchive(ReleaseEntries("1.0.3"));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  const TestKey other;
  const std::string other_sig = other.Sign(good);
  // The extra entries follow a complete 1.0.3 release, so id and version pass and the refusal has
  // to come from unpacking.
  auto with = [](std::vector<TestEntry> extra) {
    std::vector<TestEntry> e = InfoFirst(ReleaseEntries("1.0.3"));
    e.insert(e.end(), extra.begin(), extra.end());
    return MakeArchive(e);
  };
  // Big enough to span several compressed blocks, so its start still reads.
  std::string noise(600000, '\0');
  // Repeatable bytes that compress poorly. A run of equal bytes would shrink to almost nothing,
  // and half of that archive might not hold the leading record.
  for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string long_one = with({{.name = "lib/noise", .data = noise}});
  const std::string cut = long_one.substr(0, long_one.size() / 2);
  struct Case {
    const char* what;
    std::string archive;
    const std::string* signature;
    const char* refusal;
  } cases[] = {
      {"another key's signature", good, &other_sig, kBadSignature},
      {"a byte flipped after signing", flipped, nullptr, kBadSignature},  // signed below, then flipped
      {"a signed, cut archive", cut, nullptr, kNotValid},
      {"a downgrade", MakeArchive(ReleaseEntries("1.0.1")), nullptr, kNotNewer},
      {"the same version", MakeArchive(ReleaseEntries("1.0.2")), nullptr, kNotNewer},
      {"another product", MakeArchive(ReleaseEntries("1.0.3", "other")), nullptr, kIdMismatch},
      {"a climbing name", with({{.name = "../x", .data = "x"}}), nullptr, kNotValid},
      {"an absolute name", with({{.name = "/etc/x", .data = "x"}}), nullptr, kNotValid},
      {"a link out", with({{.name = "lib/y", .type = AE_IFLNK, .link = "../../etc"}}), nullptr, kNotValid},
  };
  OrchestratorOptions opts = Options();
  UpdateOrchestrator o(opts);
  const UpdatePeer app = App();
  for (const Case& c : cases) {
    // This row needs a signature made over the unflipped bytes. With a null signature Stage signs
    // what it is given, as the cut archive relies on, and the flipped archive would then verify.
    if (std::string(c.what) == "a byte flipped after signing") {
      const std::string sig = tree_.key.Sign(good);
      tree_.Stage(flipped, &sig);
    } else {
      tree_.Stage(c.archive, c.signature);
    }
    EXPECT_EQ(o.Begin(tree_.staged(), app), std::optional<std::string>(c.refusal)) << c.what;
    EXPECT_EQ(tree_.Current(), "releases/1.0.2") << c.what;
    EXPECT_FALSE(fs::exists(tree_.root() + "/releases/1.0.3")) << c.what;
    // A machine may have an /etc/x of its own, so only one written within the last minute counts
    // as a failure.
    EXPECT_FALSE(fs::exists("/etc/x") && fs::last_write_time("/etc/x") > fs::file_time_type::clock::now() - 1min)
        << c.what;
    EXPECT_FALSE(tree_.Leftovers()) << c.what;
  }
  EXPECT_NE(UpdateTree::Read(tree_.dirs.log_dir + "/update.log").find("update validation failed: "), std::string::npos);

  // The staged pieces themselves.
  tree_.Stage(good);
  // The path ends in .tar.zst.sig, so the suffix test refuses it before anything is opened.
  EXPECT_EQ(o.Begin(tree_.staged() + ".sig", app), kNotValid);
  fs::remove(tree_.staged() + ".sig");
  EXPECT_EQ(o.Begin(tree_.staged(), app), kNotValid);
  tree_.Stage(good);
  // Both links carry the expected suffixes and lead to good files, so only the refusal to follow a
  // final link can stop this one.
  const std::string link = tree_.staged() + ".link.tar.zst";
  fs::create_symlink(tree_.staged(), link);
  fs::create_symlink(tree_.staged() + ".sig", link + ".sig");
  EXPECT_EQ(o.Begin(link, app), kNotValid);

  // Who asks, and where the helper runs.
  EXPECT_EQ(o.Begin(tree_.staged(), {getpid(), geteuid(), getegid()}), kAppOutside);
  // The owner check comes before the look at the process, hence kNotValid and not kAppOutside.
  EXPECT_EQ(o.Begin(tree_.staged(), {app.pid, geteuid() + 1, getegid()}), kNotValid);
  // Group write on the root is enough for a refusal. The mode is put back because the later cases
  // have to get past this check.
  chmod(tree_.root().c_str(), 0775);
  EXPECT_EQ(o.Begin(tree_.staged(), app), kUnsafeLocation);
  chmod(tree_.root().c_str(), 0755);
  // The release current names is never unpacked over, whichever helper runs.
  fs::create_directories(tree_.root() + "/releases/1.0.3");
  // The marker would vanish if Validate cleared the folder before its rename. The helper still
  // counts as running from 1.0.2, so 1.0.3 passes as newer and only the check on current can
  // refuse it.
  UpdateTree::Write(tree_.root() + "/releases/1.0.3/keep", "k");
  ASSERT_FALSE(PointCurrentAt(tree_.root(), "1.0.3"));
  EXPECT_EQ(o.Begin(tree_.staged(), app), kNotValid);
  EXPECT_EQ(UpdateTree::Read(tree_.root() + "/releases/1.0.3/keep"), "k");
  ASSERT_FALSE(PointCurrentAt(tree_.root(), "1.0.2"));
  fs::remove_all(tree_.root() + "/releases/1.0.3");
  // Left until last, since without the key no later request could get as far as the version or
  // unpacking checks.
  fs::remove(tree_.key_path());
  EXPECT_EQ(o.Begin(tree_.staged(), app), kCannotVerify);
  EXPECT_EQ(tree_.Current(), "releases/1.0.2");
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_TRUE(launched_.empty());
}

TEST_F(UpdateOrchestratorTest, AcceptedThenHandedOverOnceTheAppExits) {
  const std::string good = MakeArchive(ReleaseEntries("1.0.3"));
  tree_.Stage(good);
  const UpdatePeer app = App();
  {
    // The inner scope matters: the destructor joins the hand-over, so launched_ is final once the
    // scope closes.
    UpdateOrchestrator o(Options());
    ASSERT_EQ(o.Begin(tree_.staged(), app), std::nullopt);
    // What is installed is what was checked, whatever the user stages now.
    tree_.Stage(MakeArchive(ReleaseEntries("6.6.6")));
    EXPECT_EQ(UpdateTree::Read(tree_.root() + "/releases/1.0.3/bin/velmora-helper"), "helper 1.0.3");
    EXPECT_EQ(tree_.Current(), "releases/1.0.2");
    EXPECT_FALSE(tree_.Leftovers());
    // Has to come before the scope ends; otherwise the hand-over would wait out its 5 s and give
    // up with app-still-running.
    tree_.StopApp();
  }
  std::lock_guard<std::mutex> l(mu_);
  ASSERT_FALSE(launched_.empty());
  const std::string running = tree_.root() + "/releases/1.0.2";
  EXPECT_EQ(launched_[0], running + "/bin/velmora-helper");
  // Reads the recorded command line back with the updater's own parser, so the test does not
  // depend on flag spelling or order.
  const std::optional<UpdaterArgs> args = ParseUpdaterArgs(launched_);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->staging, tree_.root() + "/releases/1.0.3");
  EXPECT_EQ(args->target, running);
  EXPECT_EQ(args->current_version, "1.0.2");
  EXPECT_EQ(args->uid, static_cast<int64_t>(geteuid()));
  EXPECT_EQ(args->dirs.state_dir, tree_.dirs.state_dir);
}

TEST_F(UpdateOrchestratorTest, AHandOverThatCannotStartSaysSoAndLeavesNothing) {
  tree_.Stage(MakeArchive(ReleaseEntries("1.0.3")));
  UpdateOrchestrator o(Options());
  // Setting the limit to the number of tasks already live makes the next TryGo fail. It is lifted
  // with -1 before the assertions, so a failed ASSERT cannot leave it in force for later tests.
  halvern::LimitLiveTasksForTest(halvern::LiveTasks());
  const std::optional<std::string> refused = o.Begin(tree_.staged(), App());
  halvern::LimitLiveTasksForTest(-1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("Could not start the update hand-over: ")) << *refused;
  // Validation had succeeded and unpacked 1.0.3 by then, so this checks the removal in Begin.
  EXPECT_FALSE(fs::exists(tree_.root() + "/releases/1.0.3"));
  EXPECT_EQ(tree_.Current(), "releases/1.0.2");
  tree_.StopApp();
}

TEST_F(UpdateOrchestratorTest, HandOverFailures) {
  struct Case {
    const char* what;
    bool app_exits;
    bool launch_fails;
    const char* word;
  } cases[] = {{"app still running", false, false, "app-still-running"},
               {"updater cannot start", true, true, "updater-launch-failed"}};
  for (const Case& c : cases) {
    tree_.Stage(MakeArchive(ReleaseEntries("1.0.3")));
    // Set while no orchestrator exists, so no hand-over can be reading it and mu_ is not needed.
    launch_error_ = c.launch_fails ? halvern::Error::New("no") : halvern::Error();
    OrchestratorOptions opts = Options();
    // Short, because the first case has to run the wait out in full.
    opts.app_exit_wait = 300ms;
    {
      UpdateOrchestrator o(opts);
      ASSERT_EQ(o.Begin(tree_.staged(), App()), std::nullopt) << c.what;
      // When the app is left running, the destructor at the end of this scope waits for the 300 ms
      // to pass, so the result file is written before it is read below.
      if (c.app_exits) tree_.StopApp();
    }
    tree_.StopApp();
    // The version reported is the one still installed, 1.0.2, and not the 1.0.3 that was tried.
    EXPECT_EQ(tree_.Result(), std::string(R"({"error":")") + c.word + R"(","ok":false,"version":"1.0.2"})") << c.what;
    EXPECT_FALSE(fs::exists(tree_.root() + "/releases/1.0.3")) << c.what;
    EXPECT_EQ(tree_.Current(), "releases/1.0.2") << c.what;
  }
}

}  // namespace
}  // namespace velmora::helper::update
