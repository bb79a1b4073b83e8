/*
 * Finds items in a state directory that belong to another user and gives them back to this one,
 * first through the helper daemon and then through pkexec. The check only reads, and the repair
 * neither runs it first nor repeats it afterwards, so pairing the two is up to the caller.
 */
#include "host/halvern/helper_state_dir_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "host/shared/tool_runner.h"

namespace velmora::core {
namespace {

// Pkexec waits for a person to answer its prompt.
constexpr halvern::Duration kPromptLimit = std::chrono::minutes(5);

// Uses lstat, so a symlink is judged by its own owner and not its target's. An item that cannot be
// examined counts as not foreign.
bool ForeignOwner(const std::filesystem::path& p, uid_t me) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid != me;
}

}  // namespace

bool HelperStateDirRepair::HasForeignOwner(const std::string& state_dir) {
  namespace fs = std::filesystem;
  const uid_t me = ::getuid();
  std::error_code ec;
  // A missing path, a plain file or a symlink to a directory ends here with false, because
  // symlink_status does not follow the link.
  if (!fs::is_directory(fs::symlink_status(state_dir, ec))) return false;
  if (ForeignOwner(state_dir, me)) return true;
  for (fs::recursive_directory_iterator it(state_dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (ForeignOwner(it->path(), me)) return true;
  }
  return false;
}

bool HelperStateDirRepair::Repair(const std::string& state_dir) {
  const auto log = [this](const std::string& l) {
    if (opts_.log) opts_.log(l);
  };
  if (opts_.helper->Status() == 1) {
    halvern::Error err = opts_.helper->ChownStateDir(state_dir);
    if (!err) {
      log("StateDirOwnership.repair: helper chown OK for " + state_dir);
      return true;
    }
    log("StateDirOwnership.repair: helper chown failed: " + err.Message());
  }
  // Only the owner changes, as the helper's own fallback always did; "--"
  // keeps a path that starts with "-" a path.
  helper::CapturedRun r = helper::RunCaptured(
      {opts_.pkexec, {opts_.chown, "-R", std::to_string(::getuid()), "--", state_dir}, kPromptLimit});
  // Other non-zero exits also return false, but without a log line.
  if (r.exit == -1) log("StateDirOwnership.repair: pkexec threw: " + r.output.value_or(""));
  return r.exit == 0;
}

}  // namespace velmora::core
