#include "app/util/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "app/util/change_notifier.h"

namespace velmora::util {
namespace {

TEST(LoggerTest, FramedEntriesOnlyWhenEnabled) {
  std::string out;
  const auto sink = [&out](std::string_view text) { out += text; };
  Logger(false, sink).Warning("drainPendingDeletes: DELETE p1 failed");
  EXPECT_EQ(out, "");
  Logger(true, sink).Warning("port-mappings: one\ntwo");
  ASSERT_TRUE(out.starts_with("\u250c\u2500")) << out;
  EXPECT_NE(out.find("\n\u2502 WARNING: port-mappings: one\n\u2502 WARNING: two\n\u2514\u2500"), std::string::npos);
  // 80 columns of frame: the corner and 79 rules.
  EXPECT_EQ(out.find('\n'), 3u * 80);
}

// Runs fn with standard output and error going into a pipe, and answers what
// was written there.
std::string CapturedOutput(const std::function<void()>& fn) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fds[1], 1);
  dup2(fds[1], 2);
  fn();
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return text;
}

TEST(LoggerTest, ApplicationLoggerAndDebugLinesFollowTheBuild) {
  const std::string written = CapturedOutput([] {
    Log().Error("node-repair: failed");
    DebugLine("api_client", "GET /devices");
  });
  if (kLogEnabled) {
    EXPECT_NE(written.find("ERROR: node-repair: failed"), std::string::npos);
    EXPECT_NE(written.find("[api_client] GET /devices\n"), std::string::npos);
  } else {
    EXPECT_EQ(written, "");
  }
  EXPECT_EQ(DebugLineText("TunnelController", "running"), "[TunnelController] running");
}

// In a development build this writes into a pipe without a reader: the
// SIGPIPE that raises must not end the process, nor stay pending.
TEST(LoggerTest, AClosedOutputIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fds[1], 1);
  dup2(fds[1], 2);
  Log().Info("port-mappings: nobody reads this");
  DebugLine("api_client", "nor this");
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

class CountingNotifier : public ChangeNotifier {
 public:
  using ChangeNotifier::NotifyListeners;
};

TEST(ChangeNotifierTest, AddedListenersWaitRemovedOnesStopAtOnce) {
  CountingNotifier notifier;
  std::vector<std::string> calls;
  ChangeNotifier::ListenerId second = 0;
  notifier.AddListener([&] {
    calls.push_back("first");
    notifier.RemoveListener(second);  // its owner may be gone: not called
    notifier.AddListener([&] { calls.push_back("late"); });
  });
  second = notifier.AddListener([&] { calls.push_back("second"); });
  notifier.NotifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  calls.clear();
  notifier.NotifyListeners();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

}  // namespace
}  // namespace velmora::util
