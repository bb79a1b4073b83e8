// The relauncher: it starts the current release's app only once the old
// app has ended and the helper's result is written, and then the new one.
#include "host/runner/await_update.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"

namespace velmora::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AwaitUpdate, Flag) {
  const char* ok[] = {"velmora", "--await-update=42"};
  EXPECT_EQ(AwaitUpdatePid(2, const_cast<char**>(ok)), 42);
  const char* bad[] = {"velmora", "--await-update=4x"};
  EXPECT_EQ(AwaitUpdatePid(2, const_cast<char**>(bad)), std::nullopt);
  const char* none[] = {"velmora", "--launched-at-login"};
  EXPECT_EQ(AwaitUpdatePid(2, const_cast<char**>(none)), std::nullopt);
}

TEST(AwaitUpdate, StartsTheCurrentReleaseAfterTheAppAndTheResult) {
  const fs::path root = fs::temp_directory_path() / ("await-update-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "releases/1.0.3/bin");
  fs::create_directories(root / "state");
  const fs::path marker = root / "started";
  std::ofstream(root / "releases/1.0.3/bin/velmora") << "#!/bin/sh\necho \"$0\" > " << marker.string() << "\n";
  chmod((root / "releases/1.0.3/bin/velmora").c_str(), 0755);
  fs::create_symlink("releases/1.0.3", root / "current");

  const pid_t app = fork();
  if (app == 0) {
    execl("/bin/sleep", "sleep", "1000", nullptr);
    _exit(127);
  }
  const std::string result = (root / "state/update-result.json").string();
  const pid_t relauncher = fork();
  if (relauncher == 0) {
    _exit(AwaitUpdateAndRelaunch(app, {.result_path = result, .limit = 30s, .root = root.string()}));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker)) << "the app still runs";
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker)) << "no result yet";
  std::ofstream(result) << R"({"ok":true,"version":"1.0.3"})";
  int status = 0;
  waitpid(relauncher, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(marker);
  std::string started;
  std::getline(in, started);
  EXPECT_EQ(started, (root / "current/bin/velmora").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::runner
