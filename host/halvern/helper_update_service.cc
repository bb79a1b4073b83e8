/*
 * Hands a staged update to the helper and then starts a detached relauncher that outlives this
 * process. The program's path is first reduced to its release folder, which serves both as the
 * helper's target and as the starting point for finding the install root. The helper, the spawner
 * and the log are replaceable functions.
 */
#include "host/halvern/helper_update_service.h"

#include <filesystem>

#include "host/helper_client/helper_manager.h"
#include "host/shared/tool_runner.h"

namespace velmora::core {

namespace fs = std::filesystem;

std::optional<std::string> ReleaseDirOf(const std::string& program) {
  // Works on the text of the path and resolves no symlinks. /opt/v/releases/1.0.2/bin/x gives
  // /opt/v/releases/1.0.2, while /opt/v/current/bin/x gives none, as the folder above "current" is
  // not named "releases".
  const fs::path p = fs::path(program).lexically_normal();
  const fs::path release = p.parent_path().parent_path();
  if (p.parent_path().filename() != "bin" || release.parent_path().filename() != "releases") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(release / "velmora-release.json", ec)) return std::nullopt;
  return release.string();
}

HelperUpdateService::HelperUpdateService(HelperUpdateDeps deps) : deps_(std::move(deps)) {
  // Empty members are filled in, since calling an empty std::function throws.
  if (!deps_.perform) {
    deps_.perform = [](const std::string& staging, const std::string& target, int32_t pid) {
      return helper::HelperManager::Shared().PerformUpdate(staging, target, pid);
    };
  }
  if (!deps_.spawn) deps_.spawn = helper::SpawnDetached;
  if (!deps_.log) deps_.log = [](const std::string&) {};
}

std::optional<ChannelError> HelperUpdateService::PerformUpdate(const std::string& staging, const std::string& target,
                                                               int32_t pid) {
  const std::optional<std::string> release = ReleaseDirOf(target);
  if (!release) return ChannelError{"unsupported", "In-app updates require an installed release"};
  // Must come before the spawn: a refused update returns here and leaves no relauncher waiting.
  if (halvern::Error e = deps_.perform(staging, *release, pid)) return ChannelError{"update_failed", e.Message()};
  // Two levels up from the release: /opt/v/releases/1.0.2 becomes /opt/v.
  const std::string root = fs::path(*release).parent_path().parent_path().string();
  const std::vector<std::string> relaunch = {root + "/current/bin/velmora",
                                             std::string(kAwaitUpdateFlag) + "=" + std::to_string(pid)};
  // The helper installs either way; without the relauncher the user starts
  // the app again by hand.
  if (halvern::Error e = deps_.spawn(relaunch)) deps_.log("update: cannot start the relauncher: " + e.Message());
  return std::nullopt;
}

}  // namespace velmora::core
