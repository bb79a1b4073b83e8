/*
 * Drives the start-at-login channel through a channel host and checks both the replies and the
 * autostart file on disk. Each test serves the channel on window 0 with an entry path inside its
 * own temporary directory, so the user's autostart folder is not touched. Calls wait for their
 * reply by pumping Qt events, and log lines are collected for comparison.
 */
#include "host/runner/launch_at_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/channel/qt_main_queue.h"
#include "host/runner/runner_test_util.h"
#include "host/shared/tool_runner.h"
#include "host/testing/temp_dir.h"
#include "qvtime/clock.h"

namespace velmora::runner {
namespace {

using channel::Map;
using channel::MethodResult;

struct LaunchAtLoginTest : ::testing::Test {
  hosttest::TempDir tmp{"autostart"};
  // Declared before host, which is constructed from it.
  std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
  channel::ChannelHost host{main};
  std::vector<std::string> logged;

  channel::Window& Serve(const std::string& entry, const std::string& program, bool at_login) {
    channel::Window& w = host.Open(0);
    ServeLaunchAtLogin(w.registrar(kLaunchAtLoginChannel),
                       {QString::fromStdString(entry), QString::fromStdString(program), at_login,
                        halvern::logger::FromLines([this](std::string_view l) { logged.emplace_back(l); })});
    return w;
  }
  MethodResult Call(channel::Window& w, const std::string& method, channel::Value args = {}) {
    return CallAndWait(w, kLaunchAtLoginChannel, method, std::move(args));
  }
};

// The reply to a setEnabled that worked. The status is read back from the file after the change,
// so a successful disabling is Enabled(0), with ok still true.
MethodResult Enabled(int status) {
  return MethodResult::Success(Map{{"ok", true}, {"status", status}, {"requiresApproval", false}});
}

TEST_F(LaunchAtLoginTest, EnablingWritesAValidAutostartEntryAndDisablingRemovesIt) {
  const std::string entry = (tmp / "config" / "autostart" / "velmora.desktop").string();
  // A path with characters the Exec key reserves.
  channel::Window& w = Serve(entry, "/opt/Velmora App/bin/vel$mora", /*at_login=*/false);
  // There is no file yet, and an entry that cannot be opened counts as not registered.
  EXPECT_EQ(Call(w, "status"), MethodResult::Success(0));
  EXPECT_EQ(Call(w, "isEnabled"), MethodResult::Success(false));

  // The config/autostart directories do not exist at this point; registering creates them.
  EXPECT_EQ(Call(w, "setEnabled", Map{{"enable", true}}), Enabled(1));
  const std::string text = hosttest::ReadFile(entry);
  // The space and the dollar sign cause the quoting. The dollar sign is preceded by two
  // backslashes in the file, one escaping it in the quoted argument and one escaping that
  // backslash in the string value; the four in this literal stand for those two.
  EXPECT_NE(text.find("Exec=\"/opt/Velmora App/bin/vel\\\\$mora\" --launched-at-login\n"), std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  // The mask 0022 picks the write bits of group and others; a mode of 0644, for example, gives 0.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "others may not change what starts at login";
  if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    const helper::CapturedRun v = helper::RunCaptured({"/usr/bin/desktop-file-validate", {entry}});
    EXPECT_EQ(v.exit, 0) << v.output.value_or("");
    // Even a warning fails the test, because the validator must print nothing.
    EXPECT_EQ(v.output.value_or("?"), "");
  }
  EXPECT_EQ(Call(w, "status"), MethodResult::Success(1));
  EXPECT_EQ(Call(w, "isEnabled"), MethodResult::Success(true));

  // A desktop's own switch hides the entry rather than removing it.
  helper::RunQuiet({"/bin/sh", {"-c", "echo Hidden=true >> '" + entry + "'"}});
  // The file still exists and still says it is enabled, but the appended line alone turns the
  // status to 0.
  EXPECT_EQ(Call(w, "status"), MethodResult::Success(0));

  EXPECT_EQ(Call(w, "setEnabled", Map{{"enable", false}}), Enabled(0));
  EXPECT_EQ(access(entry.c_str(), F_OK), -1);
  EXPECT_EQ(Call(w, "setEnabled", Map{{"enable", false}}), Enabled(0));  // nothing to remove
  EXPECT_TRUE(logged.empty());
}

TEST_F(LaunchAtLoginTest, BadArgumentsAndOtherMethods) {
  channel::Window& w = Serve((tmp / "velmora.desktop").string(), "/usr/bin/velmora", /*at_login=*/true);
  // None of these holds a bool under "enable": two are no map at all, one map is empty, and a
  // string or the integer 1 is not converted.
  for (const channel::Value& bad : {channel::Value(), channel::Value(Map{}), channel::Value(Map{{"enable", "yes"}}),
                                    channel::Value(Map{{"enable", 1}}), channel::Value(true)}) {
    EXPECT_EQ(Call(w, "setEnabled", bad), MethodResult::Error("invalid_args", "expected {enable: Bool}"));
  }
  EXPECT_EQ(Call(w, "wasLaunchedAtLogin"), MethodResult::Success(true));
  // Method names are matched with their exact case.
  EXPECT_EQ(Call(w, "SetEnabled"), MethodResult::NotImplemented());
}

TEST_F(LaunchAtLoginTest, AFailedWriteOrRemovalIsReportedWithItsCause) {
  // A file where the directory should be fails even for root.
  const std::string blocker = (tmp / "autostart").string();
  helper::RunQuiet({"/bin/sh", {"-c", "echo x > '" + blocker + "'"}});
  // The entry's parent is a plain file, so registering stops at creating the directory and no
  // entry is opened for writing.
  channel::Window& w = Serve(blocker + "/velmora.desktop", "/usr/bin/velmora", false);
  MethodResult r = Call(w, "setEnabled", Map{{"enable", true}});
  EXPECT_EQ(r.kind, MethodResult::Kind::kError);
  EXPECT_EQ(r.code, "sm_app_service_failed");
  EXPECT_FALSE(r.message.empty());
  const std::string* details = r.details.As<std::string>();
  ASSERT_NE(details, nullptr);
  EXPECT_NE(details->find(blocker), std::string::npos) << *details;
  ASSERT_EQ(logged.size(), 1u);
  // The log line ends with the same details as the reply, so the path can be found in either.
  EXPECT_EQ(logged[0], "LaunchAtLogin setEnabled(true) failed: " + *details);
  EXPECT_EQ(Call(w, "status"), MethodResult::Success(0));
}

}  // namespace
}  // namespace velmora::runner
