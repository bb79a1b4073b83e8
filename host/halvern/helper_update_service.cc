#include "host/halvern/helper_update_service.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/helper_client/helper_manager.h"

namespace velmora::core {

namespace fs = std::filesystem;

std::optional<std::string> ReleaseDirOf(const std::string& program) {
  const fs::path p = fs::path(program).lexically_normal();
  const fs::path release = p.parent_path().parent_path();
  if (p.parent_path().filename() != "bin" || release.parent_path().filename() != "releases") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(release / "velmora-release.json", ec)) return std::nullopt;
  return release.string();
}

halvern::Error SpawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return halvern::Error::New("pipe failed");
  const pid_t child = fork();
  if (child < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return halvern::Error::New("fork failed");
  }
  if (child == 0) {
    setsid();
    if (fork() == 0) {
      execv(cargv[0], cargv.data());
      const int err = errno;
      (void)!write(pipefd[1], &err, sizeof err);
      _exit(127);
    }
    _exit(0);
  }
  close(pipefd[1]);
  waitpid(child, nullptr, 0);
  int err = 0;
  const ssize_t got = read(pipefd[0], &err, sizeof err);
  close(pipefd[0]);
  if (got == sizeof err) return halvern::Error::New(argv[0] + ": " + std::strerror(err));
  return halvern::Error();
}

HelperUpdateService::HelperUpdateService(HelperUpdateDeps deps) : deps_(std::move(deps)) {
  if (!deps_.perform) {
    deps_.perform = [](const std::string& staging, const std::string& target, int32_t pid) {
      return helper::HelperManager::Shared().PerformUpdate(staging, target, pid);
    };
  }
  if (!deps_.spawn) deps_.spawn = SpawnDetached;
  if (!deps_.log) deps_.log = [](const std::string&) {};
}

std::optional<ChannelError> HelperUpdateService::PerformUpdate(const std::string& staging, const std::string& target,
                                                               int32_t pid) {
  const std::optional<std::string> release = ReleaseDirOf(target);
  if (!release) return ChannelError{"unsupported", "In-app updates require an installed release"};
  if (halvern::Error e = deps_.perform(staging, *release, pid)) return ChannelError{"update_failed", e.Message()};
  const std::string root = fs::path(*release).parent_path().parent_path().string();
  const std::vector<std::string> relaunch = {root + "/current/bin/velmora",
                                             std::string(kAwaitUpdateFlag) + "=" + std::to_string(pid)};
  // The helper installs either way; without the relauncher the user starts
  // the app again by hand.
  if (halvern::Error e = deps_.spawn(relaunch)) deps_.log("update: cannot start the relauncher: " + e.Message());
  return std::nullopt;
}

}  // namespace velmora::core
