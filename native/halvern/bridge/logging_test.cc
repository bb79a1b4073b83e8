#include "halvern/bridge/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::ReadAll;
using nlohmann::json;

TEST(BridgeLogging, ThrottleKeepsThreePerWindowAndReportsTheRest) {
  BridgeFixture f;
  for (int i = 0; i < 5; ++i) f.b->backendLogf("tick %d", i);
  json lines = json::parse(f.b->Logs(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["text"], "tick 2");
  EXPECT_EQ(lines[2]["tag"], "backend");
  f.clock->Advance(std::chrono::seconds(30));
  f.b->backendLogf("tick %d", 5);
  lines = json::parse(f.b->Logs(0));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["text"], "tick 5 [+2 similar suppressed in the last 30s]");
  // Other formats and unthrottled lines are not affected.
  f.b->backendLogf("other");
  for (int i = 0; i < 5; ++i) f.b->BackendLogAlways("always");
  EXPECT_EQ(json::parse(f.b->Logs(0)).size(), 10u);
  // Desk capturer lines: empty line ignored, empty key shared.
  for (int i = 0; i < 5; ++i) f.b->OnDeskCapturerLog("", Sprintf("cap %d", i));
  f.b->OnDeskCapturerLog("k", "");
  EXPECT_EQ(json::parse(f.b->Logs(0)).size(), 13u);
}

TEST(BridgeLogging, ThrottleDropsIdleKeysPastTheLimit) {
  LogThrottle t;
  Time now = Time::Unix(1700000000, 0);
  for (size_t i = 0; i < LogThrottle::kMaxKeys; ++i) EXPECT_TRUE(t.Admit(Sprintf("k%d", i), now).admitted);
  EXPECT_EQ(t.KeysForTest(), LogThrottle::kMaxKeys);
  // Still fresh: nothing to drop.
  EXPECT_TRUE(t.Admit("fresh", now.Add(std::chrono::minutes(2))).admitted);
  EXPECT_EQ(t.KeysForTest(), LogThrottle::kMaxKeys + 1);
  EXPECT_TRUE(t.Admit("fresh2", now.Add(std::chrono::minutes(6))).admitted);
  EXPECT_EQ(t.KeysForTest(), 2u);
}

TEST(BridgeLogging, RingKeepsNewestAndStripsLineBreaks) {
  LogRing r;
  Time now = Time::Unix(1700000000, 5000000);
  r.Append("user", "first\r\n", now);
  r.Append("user", "\r\n\n", now);
  json one = json::parse(r.SnapshotJSON(-5));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["seq"], 1);
  EXPECT_EQ(one[0]["text"], "first");
  EXPECT_EQ(one[0]["tag"], "user");
  EXPECT_NE(one[0]["at"].get<std::string>().find(".005"), std::string::npos);
  EXPECT_EQ(r.SnapshotJSON(1), "[]");
  for (int i = 2; i <= 3000; ++i) r.Append("backend", Sprintf("line %d", i), now);
  std::vector<LogLine> all = r.Snapshot(-1);
  ASSERT_EQ(all.size(), kLogRingCap);
  EXPECT_EQ(all.front().seq, 3000u - kLogRingCap + 1);
  EXPECT_EQ(all.back().text, "line 3000");
  EXPECT_EQ(r.Snapshot(2999).size(), 1u);
}

TEST(BridgeLogging, BackendLogRotatesAndKeepsUserPrefix) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  auto sink = BackendLogSink::Open(dir, 1000);
  const std::string text(99, 'x');
  for (int i = 0; i < 12; ++i) sink->Write(text, Time::Unix(1700000000, 0));
  sink->Close();
  sink->Write("after close", Time::Unix(1700000000, 0));
  std::string prev = ReadAll(dir + "/backend.log.prev");
  std::string cur = ReadAll(dir + "/backend.log");
  // Each line is the time (29 bytes), a blank, 99 bytes, a line feed: the
  // eighth crosses 1,000 and ends the old file.
  EXPECT_EQ(prev.size(), 8u * 130);
  EXPECT_EQ(cur.size(), 4u * 130);
  EXPECT_EQ(cur.find("after close"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/backend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kBackendLogRotateBytes, 8 * 1024 * 1024);
}

TEST(BridgeLogging, StderrWriterReportsDroppedChunks) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Writers live for the process (their drain task never ends).
  AsyncLogWriter& w = *new AsyncLogWriter(p[1], 2);
  const std::string chunk(16 << 10, 'a');
  // The pipe fills, the drain task blocks on it, the queue fills, the rest
  // is dropped.
  for (int i = 0; i < 40; ++i) w.Write(chunk);
  std::string got;
  char buf[65536];
  const std::string want = "[halvern] dropped ";
  while (got.find(" log line(s) while the stderr reader was stalled\n") == std::string::npos) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(want), std::string::npos);
  w.Flush();
}

TEST(BridgeLogging, CrashCaptureKeepsAChildsDyingWords) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  {
    // An old crash.log over 8 MiB moves aside at arming.
    int fd = ::open((dir + "/crash.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kCrashLogKeepBytes + 1), 0);
    ::close(fd);
  }
  // A fresh process: capture is armed once per process, and another test
  // of this program may have armed it already.
  std::string env = "HALVERN_CRASH_CHILD_DIR=" + dir;
  char filter[] = "--gtest_filter=BridgeLogging.DISABLED_CrashCaptureChild";
  char also_disabled[] = "--gtest_also_run_disabled_tests";
  char self[] = "/proc/self/exe";
  char* child_argv[] = {self, filter, also_disabled, nullptr};
  char* child_env[] = {env.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, child_env), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::string log = ReadAll(dir + "/crash.log");
  EXPECT_NE(log.find(Sprintf("=== crash capture armed: pid=%d ===\n", static_cast<int64_t>(pid))), std::string::npos);
  EXPECT_NE(log.find("child says goodbye"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/crash.log.prev").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kCrashLogKeepBytes + 1);
}

// The child of CrashCaptureKeepsAChildsDyingWords, run only by it (disabled,
// so neither a plain run nor CTest picks it up).
TEST(BridgeLogging, DISABLED_CrashCaptureChild) {
  const char* dir = std::getenv("HALVERN_CRASH_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as CrashCaptureKeepsAChildsDyingWords' child";
  InstallCrashCapture(dir);
  const char msg[] = "child says goodbye\n";
  (void)!::write(2, msg, sizeof msg - 1);
  std::abort();
}

TEST(BridgeLogging, HeartbeatLine) {
  std::string line = CrashHeartbeatLine();
  EXPECT_EQ(line.rfind("crash-watch: tasks=", 0), 0u) << line;
  EXPECT_NE(line.find(" heap="), std::string::npos);
  EXPECT_NE(line.find("MB stack="), std::string::npos);
  EXPECT_GE(ProcessThreads(), 1);
}

}  // namespace
}  // namespace halvern::bridge
