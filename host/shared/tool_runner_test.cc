/*
 * Runs real system tools through each form of the runner and checks exit codes, captured text and
 * log lines against exact expected values. Table cases cover start failures, non-zero exits, large
 * output and bytes that are not UTF-8, and a last test covers the time limit. The tests start real
 * processes, so they need /bin/sh and /bin/sleep on the machine.
 */
#include "host/shared/tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace velmora::helper {
namespace {

Tool Sh(std::string script) { return Tool{"/bin/sh", {"-c", std::move(script)}}; }

TEST(Runner, EachFormAsItsTableSays) {
  struct Case {
    const char* name;
    Tool tool;
    CapturedRun captured;
    std::optional<std::string> for_stdout, captured_stdout;
  };
  // 1 << 20 is 1048576, the count given to head below. That is far more than a default Linux pipe
  // holds (64 KiB), so the case passes only if output is drained while the tool runs.
  const std::string mib(1 << 20, 'x');
  const Case cases[] = {
      {"missing tool", Tool{"/nonexistent/tool", {}}, {-1, "spawn /nonexistent/tool: No such file or directory"},
       std::nullopt, std::nullopt},
      {"exit 1 with output", Sh("echo out; echo err >&2; exit 1"), {1, "out\nerr\n"}, std::nullopt, "out\n"},
      {"a mebibyte, whole", Sh("head -c 1048576 /dev/zero | tr '\\0' x"), {0, mib}, mib, mib},
      {"not UTF-8", Sh("printf 'a\\377'"), {0, std::nullopt}, std::nullopt, std::nullopt},
      {"a relative path is not searched", Tool{"sh", {"-c", "true"}}, {-1, "spawn sh: No such file or directory"},
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each tool runs three times per case, once per form, so a script in the table must give the
    // same result on every run.
    CapturedRun r = RunCaptured(c.tool);
    EXPECT_EQ(r.exit, c.captured.exit);
    EXPECT_EQ(r.output, c.captured.output);
    EXPECT_EQ(RunForStdout(c.tool), c.for_stdout);
    EXPECT_EQ(RunCapturedStdout(c.tool), c.captured_stdout);
  }
}

TEST(Runner, QuietRunsLogTheirFailuresVerbatim) {
  struct Case {
    Tool tool;
    std::string line;
  };
  // The % sequences must come out unchanged, which shows that tool text is not used as a format
  // string. The first line ends in two newlines: one from echo, one from the log line itself.
  const Case cases[] = {
      {Sh("echo 'bad %s %n' >&2; exit 3"), "[velmora-helper] runQuiet /bin/sh -c echo 'bad %s %n' >&2; exit 3 exit=3: bad %s %n\n\n"},
      {Tool{"/nonexistent/%s", {"%d"}},
       "[velmora-helper] runQuiet /nonexistent/%s %d threw: spawn /nonexistent/%s: No such file or directory\n"},
      {Sh("echo fine; echo also >&2"), ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    RunQuiet(c.tool);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(Runner, AToolPastItsLimitIsKilled) {
  Tool t{"/bin/sleep", {"60"}, std::chrono::milliseconds(100)};
  const auto start = std::chrono::steady_clock::now();
  CapturedRun r = RunCaptured(t);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit, -1);
  EXPECT_EQ(r.output, "timed out");
  std::printf("sleep 60 ended after %lld ms (limit 100 ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Half of the 60 seconds the tool would sleep, so a run that waited for its natural end fails
  // even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(30));
  testing::internal::CaptureStderr();
  RunQuiet(t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[velmora-helper] runQuiet /bin/sleep 60 timed out\n");
}

}  // namespace
}  // namespace velmora::helper
