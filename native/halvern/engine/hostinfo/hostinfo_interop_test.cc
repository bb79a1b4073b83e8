// Needs root for a UTS namespace of its own, so the host's name is untouched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "hostinfo/hostinfo.h"

namespace halvern::hostinfo {
namespace {

bool CanUnshareUTS() {
  const pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostinfoInteropTest, DottedHostNameReportsItsFirstLabel) {
  if (!CanUnshareUTS()) GTEST_SKIP() << "needs root to make a UTS namespace";
  EXPECT_EXIT(
      {
        constexpr char kName[] = "box.example.com";
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(kName, sizeof(kName) - 1) != 0) std::_Exit(2);
        if (Hostname() != kName) std::_Exit(3);
        std::_Exit(New().Hostname == "box" ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvern::hostinfo
