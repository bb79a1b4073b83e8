// The velmora program itself under an X server of the test's own: its
// windows as xdotool sees them, one instance per user, and its tray icon as
// a StatusNotifierWatcher (over a private session bus) and an XEmbed tray
// host (trayer) see it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/shared/tool_runner.h"
#include "host/testing/temp_dir.h"
#include "host/testing/xvfb_display.h"
#include "build_paths.h"

// Handed to each started program, so what SetUp and the tests set with setenv reaches programs
// started afterwards.
extern char** environ;

namespace velmora::runner {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A program the test started, output to a log file, ended by its id.
class Proc {
 public:
  // argv[0] must be a path, since posix_spawn does not search PATH. Null when the program could
  // not be started.
  static std::unique_ptr<Proc> Start(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error copies descriptor 1, so the log has to be open on it by now.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the call; the list must end in a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return nullptr;
    return std::unique_ptr<Proc>(new Proc(pid, log));
  }
  ~Proc() { Stop(); }

  // The exit status once it ended (-1 for a signal), else nothing.
  std::optional<int> Poll() {
    // A child can be reaped once, so the result is kept: a later waitpid on the same id would fail
    // or could meet another child.
    if (exit_) return exit_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return exit_;
  }
  std::optional<int> Wait(seconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!Poll() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still empty when the guard ran out; the process then runs on.
    return exit_;
  }
  // Asks with SIGTERM, gives the program five seconds to end, then kills it. The last Wait reaps
  // it, so no zombie is left. A program already reaped gets no signal, because its id may belong
  // to another process by then.
  void Stop() {
    if (Poll()) return;
    kill(pid_, SIGTERM);
    if (!Wait(seconds(5))) {
      kill(pid_, SIGKILL);
      Wait(seconds(5));
    }
  }
  std::string Log() const { return hosttest::ReadFile(log_); }

 private:
  Proc(pid_t pid, fs::path log) : pid_(pid), log_(std::move(log)) {}
  const pid_t pid_;
  const fs::path log_;
  std::optional<int> exit_;
};

// Polls until done() holds; a hang guard set at three times what a quiet
// machine needs, not a timing check.
template <typename F>
bool WaitUntil(F done, seconds guard = seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  // The condition is tested before the clock, so it is tried at least once and a success just past
  // the deadline still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Blank lines are dropped, so 12, a blank line and 34 give two entries.
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Gives each test its own X server, home and runtime directory, and skips it where a tool is
// missing. Members are destroyed in reverse order: the display, the X server, then the directory
// with the logs. The programs are locals of the test bodies, so they are stopped before any of
// these go.
class VelmoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/python3"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    }
    if (helper::RunCaptured({"/usr/bin/python3", {"-c", "import dbus, gi, Xlib"}}).exit != 0) {
      GTEST_SKIP() << "python3-dbus, python3-gi or python3-xlib is missing (scripts/setup installs them)";
    }
    std::string why;
    xvfb_ = hosttest::XvfbDisplay::Start({"-screen", "0", "1280x800x24"}, &why);
    if (!xvfb_) GTEST_SKIP() << "no X server: " << why;
    display_ = std::make_unique<hosttest::ScopedDisplay>(xvfb_->display());
    // The app's places, all the test's own.
    fs::create_directories(tmp_ / "run");
    // Exactly 0700 whatever the umask. The directory has to exist before a launch:
    // InstanceSocketPath otherwise falls back to one below HOME, and Listening looks in run alone.
    fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", tmp_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No desktop's session bus; the tray test brings its own.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
  }

  std::unique_ptr<Proc> Velmora(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{VELMORA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return Proc::Start(argv, tmp_ / log);
  }
  // The first instance is up once it listens for later launches.
  bool Listening() { return fs::exists(tmp_ / "run" / "velmora.sock"); }
  std::vector<std::string> VisibleWindows() {
    // The anchors leave out titles that merely contain the name. A search without output counts as
    // no windows.
    helper::CapturedRun r =
        helper::RunCaptured({"/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Velmora$"}});
    return Lines(r.output.value_or(""));
  }
  void Screenshot(const std::string& name) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) return;
    const fs::path out = fs::path(TEST_SCREENSHOTS) / name;
    fs::create_directories(out.parent_path());
    // The grabbed size is that of the screen SetUp starts.
    helper::RunQuiet({"/usr/bin/ffmpeg",
                      {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
                       xvfb_->display(), "-frames:v", "1", out.string()}});
    std::printf("screenshot: %s\n", out.c_str());
  }

  hosttest::TempDir tmp_{"velmora-app"};
  std::unique_ptr<hosttest::XvfbDisplay> xvfb_;
  std::unique_ptr<hosttest::ScopedDisplay> display_;
};

TEST_F(VelmoraTest, ALoginStartStaysHiddenUntilASecondLaunchShowsItAndClosingKeepsItRunning) {
  auto first = Velmora({"--launched-at-login"}, "first.log");
  ASSERT_TRUE(first);
  // Also ends when the program exits, so a failed start is reported with its log at once rather
  // than after the guard.
  ASSERT_TRUE(WaitUntil([&] { return Listening() || first->Poll(); })) << first->Log();
  ASSERT_FALSE(first->Poll()) << first->Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a window would be mapped by now
  EXPECT_TRUE(VisibleWindows().empty());

  auto second = Velmora({}, "second.log");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(seconds(30)), 0) << second->Log();
  std::vector<std::string> shown;
  // The window may be mapped after the second launch has ended, so it is polled for; the ids found
  // are kept for the close below.
  ASSERT_TRUE(WaitUntil([&] { return !(shown = VisibleWindows()).empty(); })) << first->Log();
  EXPECT_EQ(shown.size(), 1u);
  Screenshot("velmora_main_window.png");

  // Closed as by a window manager: hidden, the process goes on.
  helper::RunQuiet({"/usr/bin/python3", {std::string(TEST_DATA) + "/close_window.py", shown[0]}});
  ASSERT_TRUE(WaitUntil([&] { return VisibleWindows().empty(); }));
  // Leaves a process that would quit with its last window the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(first->Poll()) << first->Log();

  // The window was hidden by a close this time, not by a login start.
  auto third = Velmora({}, "third.log");
  EXPECT_EQ(third->Wait(seconds(30)), 0) << third->Log();
  EXPECT_TRUE(WaitUntil([&] { return !VisibleWindows().empty(); }));
  EXPECT_FALSE(first->Poll());
}

TEST_F(VelmoraTest, TheTrayIconIsAStatusNotifierItemWhoseMenuRuns) {
  // Checked here, not in SetUp, so the other tests run without it.
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is missing";
  const fs::path bus = tmp_ / "bus";
  auto daemon = Proc::Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()},
                            tmp_ / "dbus.log");
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(bus); })) << daemon->Log();
  // Replaces the address without a listener from SetUp; the watcher and the app both inherit it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
  // Up before the app: Qt decides once per process whether the tray is on D-Bus.
  auto watcher = Proc::Start({"/usr/bin/python3", std::string(TEST_DATA) + "/sni_watcher.py", "Show app"}, tmp_ / "sni.log");
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(WaitUntil([&] { return watcher->Log().find("\"ready\"") != std::string::npos || watcher->Poll(); }));
  ASSERT_FALSE(watcher->Poll()) << watcher->Log();

  // Set around the app's start alone; the check for the tray line in its log needs this output.
  setenv("QT_LOGGING_RULES", "qt.qpa.tray*=true", 1);
  auto app = Velmora({"--launched-at-login"}, "app.log");
  unsetenv("QT_LOGGING_RULES");
  ASSERT_TRUE(WaitUntil([&] { return watcher->Log().find("\"clicked\"") != std::string::npos || app->Poll(); }))
      << watcher->Log() << app->Log();
  const std::string seen = watcher->Log();
  std::printf("%s", seen.c_str());
  EXPECT_NE(seen.find("\"event\": \"registered\""), std::string::npos);
  EXPECT_NE(seen.find("\"path\": \"/StatusNotifierItem\""), std::string::npos);
  // Matches the escape as the log spells it, a backslash and u2014, not the dash itself.
  EXPECT_NE(seen.find("Velmora \\u2014 Disconnected"), std::string::npos) << "tool tip";
  EXPECT_NE(seen.find("\"Quit\""), std::string::npos) << "menu";
  EXPECT_NE(app->Log().find("D-Bus tray available: true"), std::string::npos) << app->Log();
  // The clicked entry shows the hidden main window.
  EXPECT_TRUE(WaitUntil([&] { return !VisibleWindows().empty(); })) << app->Log();
}

// SetUp points the session bus at a path where nothing listens, so the app finds no watcher and
// has to use the X tray.
TEST_F(VelmoraTest, WithoutAWatcherTheIconIsEmbeddedInAnXTray) {
  if (access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is missing";
  auto trayer = Proc::Start({"/usr/bin/trayer", "--edge", "top", "--widthtype", "request"}, tmp_ / "trayer.log");
  ASSERT_TRUE(trayer);
  ASSERT_TRUE(WaitUntil([&] {
    return !Lines(helper::RunCaptured({"/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^panel$"}})
                      .output.value_or(""))
                .empty();
  })) << trayer->Log();
  auto app = Velmora({"--launched-at-login"}, "app.log");
  // The icon's window, the app's, ends up inside the tray's panel.
  EXPECT_TRUE(WaitUntil([&] {
    // The script's exit status is the answer; it is run again until it is 0.
    helper::CapturedRun r = helper::RunCaptured({"/usr/bin/python3", {std::string(TEST_DATA) + "/xembed_probe.py", "velmora"}});
    return r.exit == 0;
  })) << app->Log() << trayer->Log();
  EXPECT_FALSE(app->Poll()) << app->Log();
  Screenshot("velmora_xembed_tray.png");
}

}  // namespace
}  // namespace velmora::runner
