#include "host/runner/await_update.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/halvern/helper_update_service.h"

namespace velmora::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The result file's change time in nanoseconds, or 0 when there is none.
int64_t ResultStamp(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<pid_t> AwaitUpdatePid(int argc, char** argv) {
  const std::string flag = std::string(core::kAwaitUpdateFlag) + "=";
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (!a.starts_with(flag)) continue;
    int pid = 0;
    auto [end, ec] = std::from_chars(a.data() + flag.size(), a.data() + a.size(), pid);
    if (ec != std::errc() || end != a.data() + a.size() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

int AwaitUpdateAndRelaunch(pid_t pid, const AwaitUpdateOptions& opts) {
  const auto deadline = Clock::now() + opts.limit;
  const int64_t before = ResultStamp(opts.result_path);
  // The app's exit: a pidfd, so a reused pid cannot pass for it.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    struct pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  // The result file sits in root's folder, which others may pass through
  // but not watch: its time stamp is polled.
  while (ResultStamp(opts.result_path) == before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string root = opts.root;
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path().parent_path();
  }
  const std::string app = root + "/current/bin/velmora";
  execl(app.c_str(), app.c_str(), nullptr);
  std::fprintf(stderr, "velmora: cannot start %s: %s\n", app.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace velmora::runner
