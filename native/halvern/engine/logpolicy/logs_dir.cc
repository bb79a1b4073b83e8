#include "logpolicy/logs_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/check.h"
#include "envknob/envknob.h"
#include "net/netio/mkdir_all.h"
#include "paths/paths.h"

namespace halvern::logpolicy {
namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The platform's per-user cache directory; empty when it cannot be told.
std::string UserCacheDir() {
  std::string dir = envknob::Getenv("XDG_CACHE_HOME");
  if (dir.empty()) {
    const std::string home = envknob::Getenv("HOME");
    if (home.empty()) return "";
    dir = home + "/.cache";
  }
  // A relative path would depend on wherever the process started.
  return dir.front() == '/' ? dir : "";
}

}  // namespace

std::string LogsDir(const logger::Logf& logf, const LogsDirEnv& env) {
  if (const std::string d = envknob::Getenv("QV_LOGS_DIR"); !d.empty() && IsDir(d)) return d;

  const std::string state = env.state_file ? env.state_file() : paths::DefaultCorvanedStateFile();
  if (!state.empty()) {
    const std::string dir = std::filesystem::path(state).parent_path().string();
    if (!dir.empty() && !netio::MkdirAll(dir, 0700)) {
      logf("logpolicy: using system state directory %q", dir);
      return dir;
    }
  }

  if (const std::string cache = UserCacheDir(); !cache.empty()) {
    const std::string dir = (std::filesystem::path(cache) / "Corvane").string();
    logf("logpolicy: using UserCacheDir, %q", dir);
    return dir;
  }

  // No current-directory step: where the process happened to start is no
  // place for a log stream's private ID.
  std::string tmp = envknob::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string pattern = (std::filesystem::path(tmp) / "corvaned-log-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fatal("no safe place found to store log state");
  logf("logpolicy: using temp directory, %q", pattern);
  return pattern;
}

}  // namespace halvern::logpolicy
