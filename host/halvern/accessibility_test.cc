#include "host/halvern/accessibility.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/halvern/x11_accessibility.h"

extern char** environ;

namespace velmora::core {
namespace {

class MapFlags final : public FlagStore {
 public:
  bool Get(const std::string& key) override {
    reads++;
    return set_.count(key) > 0;
  }
  void Set(const std::string& key) override { set_.insert(key); }
  int reads = 0;

 private:
  std::set<std::string> set_;
};

TEST(Accessibility, AsksOnceWhileEventsCannotBePosted) {
  MapFlags flags;
  auto cannot = [] { return false; };
  auto can = [] { return true; };
  AccessibilityRequest r = RequestAccessibilityPostEventAccess(can, flags);
  EXPECT_TRUE(r.granted);
  EXPECT_FALSE(r.requested);
  EXPECT_EQ(flags.reads, 0);  // granted: the flag is not touched

  r = RequestAccessibilityPostEventAccess(cannot, flags);
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(r.requested);
  for (int i = 0; i < 2; i++) {
    r = RequestAccessibilityPostEventAccess(cannot, flags);
    EXPECT_FALSE(r.granted);
    EXPECT_FALSE(r.requested);
  }
  EXPECT_TRUE(flags.Get(kRequestedAccessibilityKey));
}

// Points $DISPLAY elsewhere for one test.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& display) {
    if (const char* old = getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (old_) {
      setenv("DISPLAY", old_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Accessibility, NoDisplayNoXTest) {
  ScopedDisplay display(":65000");  // no server there
  EXPECT_FALSE(DisplayHasXTest());
}

// An X server of this test's own (Unix socket only), stopped by its process
// id. Xvfb reports its display number on a pipe once it accepts clients.
class PrivateXServer {
 public:
  // Null, with the reason, when Xvfb is missing or does not come up.
  static std::unique_ptr<PrivateXServer> Start(const std::vector<std::string>& extra, std::string* why) {
    // A display number of this process, so parallel runs rarely meet; one
    // that is taken makes Xvfb exit, and the next is tried.
    for (int attempt = 0; attempt < 5; attempt++) {
      const int number = 1000 + (getpid() * 7 + attempt) % 30000;
      auto server = std::unique_ptr<PrivateXServer>(new PrivateXServer);
      const int err = server->Spawn(number, extra, why);
      if (err == ENOENT) {
        *why = "Xvfb is not installed";
        return nullptr;
      }
      if (err == 0) return server;
    }
    return nullptr;
  }

  ~PrivateXServer() { Stop(); }

  const std::string& display() const { return display_; }

 private:
  PrivateXServer() = default;

  int Spawn(int number, const std::vector<std::string>& extra, std::string* why) {
    int ready[2];
    if (pipe(ready) != 0) return errno;
    // -noreset: the server would otherwise start over as each check's
    // connection closes, refusing the next one meanwhile.
    std::vector<std::string> args = {"Xvfb",       ":" + std::to_string(number), "-nolisten", "tcp", "-noreset",
                                     "-displayfd", std::to_string(ready[1])};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (err != 0) {
      close(ready[0]);
      return err;
    }
    pid_ = pid;
    // Far beyond the start-up of a quiet machine; only stops a hang.
    constexpr int kGuardMs = 30000;
    const auto start = std::chrono::steady_clock::now();
    const bool up = ReadDisplayLine(ready[0], start + std::chrono::milliseconds(kGuardMs));
    close(ready[0]);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!up) {
      *why = "Xvfb did not come up on :" + std::to_string(number);
      Stop();
      return EAGAIN;
    }
    std::printf("Xvfb up on :%d in %lld ms (guard %d ms)\n", number, static_cast<long long>(ms), kGuardMs);
    display_ = ":" + std::to_string(number);
    return 0;
  }

  // Xvfb writes the number and its newline apart and dies if the pipe is
  // closed in between, so the whole line is read before the pipe goes.
  static bool ReadDisplayLine(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char c = 0;
      if (read(fd, &c, 1) != 1) return false;
      if (c == '\n') return true;
    }
  }

  // Only the server itself: a pid of 0 or below would signal a whole group.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
  std::string display_;
};

// The real check and flags: an X server of its own and settings in a
// directory of the test's, so the user's display and settings stay untouched.
class DesktopAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-accessibility-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    settings_dir_ = tmpl;
    QCoreApplication::setOrganizationName("Velmora");
    QCoreApplication::setApplicationName("accessibility-test");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings_dir_));
  }
  void TearDown() override { std::filesystem::remove_all(settings_dir_); }

  // The stored flag as a fresh reader of the settings sees it.
  bool StoredFlag() { return QSettings().value(kRequestedAccessibilityKey, false).toBool(); }
  AccessibilityRequest Request() {
    std::unique_ptr<FlagStore> flags = NewQSettingsFlagStore();  // each call reads the settings afresh
    return RequestAccessibilityPostEventAccess(DisplayHasXTest, *flags);
  }

  int argc_ = 1;
  char arg0_[16] = "accessibility";
  char* argv_[2] = {arg0_, nullptr};
  QCoreApplication app_{argc_, argv_};
  std::string settings_dir_;
};

TEST_F(DesktopAccessibility, GrantedWhenTheDisplayHasXTestAndTheFlagUntouched) {
  std::string why;
  auto server = PrivateXServer::Start({}, &why);
  if (!server) GTEST_SKIP() << why;
  ScopedDisplay display(server->display());
  EXPECT_TRUE(DisplayHasXTest());
  for (int i = 0; i < 2; i++) {
    AccessibilityRequest r = Request();
    EXPECT_TRUE(r.granted);
    EXPECT_FALSE(r.requested);
  }
  EXPECT_FALSE(StoredFlag());
}

TEST_F(DesktopAccessibility, RefusedWithoutXTestAndAskedOnlyOnce) {
  std::string why;
  auto server = PrivateXServer::Start({"-extension", "XTEST"}, &why);
  if (!server) GTEST_SKIP() << why;
  ScopedDisplay display(server->display());
  EXPECT_FALSE(DisplayHasXTest());
  AccessibilityRequest r = Request();
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(r.requested);
  EXPECT_TRUE(StoredFlag());
  for (int i = 0; i < 2; i++) {
    r = Request();
    EXPECT_FALSE(r.granted);
    EXPECT_FALSE(r.requested);
  }
}

}  // namespace
}  // namespace velmora::core
