/*
 * Exercises the preference store on real files in a temporary directory, and its in-memory variant
 * without one. A Set shows in the getters at once, but its Pending completes on the GUI thread, so
 * tests that need the file written first run the event loop through WaitFor. The crash test starts
 * this same binary again as a child, which runs the otherwise disabled WriteForever body on a path
 * handed over in the environment. It then kills the child and decodes the file left behind.
 */
#include "app/util/pref_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/util/test_wait.h"
#include "base/basetest/temp_dir.h"

extern char** environ;

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class PrefStoreFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The two directories below the root do not exist yet, so opening the store has to create
    // them.
    path_ = root_ + "/config/velmora/preferences.json";
  }

  std::shared_ptr<PrefStore> Open() {
    auto store = PrefStore::OpenFile(path_);
    EXPECT_TRUE(store.ok()) << store.error().Message();
    return store.ok() ? *store : nullptr;
  }

  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Must stay declared before root_, which is initialised from it.
  const halvern::basetest::TempDir tmp_{"velmora-prefs"};
  const std::string root_ = tmp_.str();
  std::string path_;
};

TEST_F(PrefStoreFileTest, TypesSurviveAReopen) {
  {
    auto store = Open();
    ASSERT_TRUE(WaitFor(store->Set("b", true))->ok());
    (void)store->Set("i", int64_t{8015});
    (void)store->Set("d", 760.0);
    (void)store->Set("s", std::string("text"));
    (void)store->Set("gone", std::string("x"));
    (void)store->Remove("gone");
    // Waiting for the last change is enough: its Pending completes with a state that includes it,
    // and the earlier changes were already in memory by then.
    const auto last = store->Set("l", std::vector<std::string>{"a", "", "c"});
    ASSERT_TRUE(WaitFor(last)->ok());
  }
  auto store = Open();
  EXPECT_EQ(store->GetBool("b"), true);
  EXPECT_EQ(store->GetInt("i"), 8015);
  // A whole-numbered double must come back as a double. If the file text lost the distinction, it
  // would load as an integer and GetDouble would find nothing.
  EXPECT_EQ(store->GetDouble("d"), 760.0);
  EXPECT_EQ(store->GetString("s"), "text");
  EXPECT_EQ(store->GetStringList("l"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(store->Contains("gone"));
}

TEST_F(PrefStoreFileTest, WrongTypeReadsAsAbsent) {
  auto store = Open();
  (void)store->Set("i", int64_t{1});
  (void)store->Set("d", 1.0);
  EXPECT_EQ(store->GetDouble("i"), std::nullopt);
  EXPECT_EQ(store->GetString("i"), std::nullopt);
  EXPECT_EQ(store->GetBool("i"), std::nullopt);
  EXPECT_EQ(store->GetInt("d"), std::nullopt);
  EXPECT_EQ(store->GetStringList("d"), std::nullopt);
  // Contains ignores the type, so it finds a key that three of the typed getters above report as
  // absent.
  EXPECT_TRUE(store->Contains("i"));
}

TEST_F(PrefStoreFileTest, FileIsPrivateToTheUser) {
  auto store = Open();
  ASSERT_TRUE(WaitFor(store->Set("velmora.terminalSessions.v1", std::string("{}")))->ok());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrefStoreFileTest, OpenNarrowsAWideDirectoryAndSkipsUnknownEntries) {
  fs::create_directories(fs::path(path_).parent_path());
  // The mode create_directories gives depends on the umask, so the wide mode is set explicitly.
  chmod(fs::path(path_).parent_path().c_str(), 0755);
  // Only "ok" fits one of the five types. The list holds a number, and the big integer is 2^64 -
  // 1, beyond int64_t. The temporary stream closes at the end of the statement, so the text is on
  // disk before Open reads it.
  std::ofstream(path_) << R"({"ok":"yes","obj":{},"mixed":["a",1],"null":null,"big":18446744073709551615})";
  auto store = Open();
  EXPECT_EQ(store->Snapshot().size(), 1u);
  EXPECT_EQ(store->GetString("ok"), "yes");
  struct stat st;
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrefStoreFileTest, CorruptFileIsKeptAsideAndTheStoreStartsEmpty) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "{\"half\": ";
  auto store = Open();
  EXPECT_TRUE(store->Snapshot().empty());
  std::ifstream bad(path_ + ".bad");
  std::string kept((std::istreambuf_iterator<char>(bad)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "{\"half\": ");
}

// Reads on two threads while the writer thread replaces the file.
TEST_F(PrefStoreFileTest, WriterRacesReads) {
  auto store = Open();
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) (void)store->GetInt("n");
  });
  std::optional<Pending<Unit>> last;
  for (int64_t i = 0; i < 200; ++i) {
    last = store->Set("n", i);
    EXPECT_LE(store->GetInt("n").value_or(-1), i);
  }
  ASSERT_TRUE(WaitFor(*last)->ok());
  stop = true;
  reader.join();
  // The loop ends at i = 199, and writes that were merged must still leave that last value in the
  // file.
  EXPECT_NE(FileText().find("\"n\":199"), std::string::npos);
}

// The child's body: writes ever new states until it is killed. Each state is
// one list (a number and a long text made of one letter that the number
// picks), so a file mixing two writes shows.
TEST(PrefStoreChild, DISABLED_WriteForever) {
  // Without the variable, as when someone runs the disabled tests by hand, the body fails here
  // instead of looping forever.
  const char* path = getenv("VELMORA_PREF_TEST_PATH");
  ASSERT_NE(path, nullptr);
  auto store = PrefStore::OpenFile(path);
  ASSERT_TRUE(store.ok());
  for (int64_t i = 1;; ++i) {
    (void)WaitFor((*store)->Set("state", std::vector<std::string>{std::to_string(i),
                                                                  std::string(300000, char('a' + i % 26))}));
  }
}

TEST_F(PrefStoreFileTest, WriterKilledBeforeTheRenameLeavesAWholeFile) {
  {
    auto store = Open();
    // The seed follows the child's rule, 0 % 26 giving 'a', so the check below also holds for a
    // file that was never replaced.
    ASSERT_TRUE(WaitFor(store->Set("state", std::vector<std::string>{"0", std::string(300000, 'a')}))->ok());
  }
  // Has to precede the spawn, which passes the current environment on to the child.
  setenv("VELMORA_PREF_TEST_PATH", path_.c_str(), 1);
  std::string self = fs::read_symlink("/proc/self/exe");
  char arg_filter[] = "--gtest_filter=PrefStoreChild.DISABLED_WriteForever";
  char arg_disabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), arg_filter, arg_disabled, nullptr};
  for (int round = 0; round < 3; ++round) {
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    // Let it replace the file a few times, then kill it at a moment that
    // varies from round to round.
    const auto started = std::chrono::steady_clock::now();
    const std::string before = FileText();
    while (FileText() == before && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits 3, 10 and 17 ms in the three rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round + 3));
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so it can no longer touch the file when it is read below.
    waitpid(child, &status, 0);
    auto values = DecodePrefs(FileText());
    ASSERT_TRUE(values.ok()) << values.error().Message();
    const auto* state = std::get_if<std::vector<std::string>>(&values->at("state"));
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->size(), 2u);
    const int64_t n = std::stoll((*state)[0]);
    // For example, n = 28 calls for 300000 times 'c', as 28 % 26 is 2. A shorter or mixed text
    // would not match.
    EXPECT_EQ((*state)[1], std::string(300000, char('a' + n % 26))) << "round " << round;
  }
  unsetenv("VELMORA_PREF_TEST_PATH");
}

TEST(MemoryPrefStoreTest, CountsWritesAndFailsThemOnRequest) {
  MemoryPrefStore store;
  EXPECT_TRUE(WaitFor(store.Set("a", true))->ok());
  store.set_fail_writes(true);
  EXPECT_FALSE(WaitFor(store.Set("a", false))->ok());
  EXPECT_EQ(store.GetBool("a"), false);  // the change stays in memory
  // The failed write counts as well.
  EXPECT_EQ(store.writes(), 2);
}

}  // namespace
}  // namespace velmora::util
