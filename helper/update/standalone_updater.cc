/*
 * Switches an install tree from the running release to a new one and restarts the service, going
 * back if the restart fails. UpdaterCommand builds the command line, and StandaloneUpdater parses
 * it again, checks both release folders, moves the "current" link, runs systemctl and writes the
 * result file. The order matters: the link has to point at the new release before the restart,
 * since the restarted service is meant to come from there. Steps and errors go to the update log
 * along the way.
 */
#include "helper/update/standalone_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/shared/tool_runner.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;
using halvern::Error;

// Returns the value of the first argument that reads name=value. The character after the name must
// be "=", so "--uid" does not match "--uidx=5". "--staging=" yields an empty string, which counts
// as present.
std::optional<std::string> Lookup(const std::vector<std::string>& args, const std::string& name) {
  for (const std::string& a : args) {
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// from_chars does not take a leading "+", so one is skipped: "+501" gives 501. Text left over, as
// in "12a", and values beyond int64_t give none.
std::optional<int64_t> Decimal(const std::string& v) {
  const char* begin = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(begin, v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A file that cannot be opened reads as an empty string, which ParseReleaseInfo then turns into an
// error.
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A rename is only sure to outlast a power cut once the folder holding the entry has been synced.
Error SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::New(dir + ": " + std::strerror(errno));
  const int r = fsync(fd);
  close(fd);
  return r == 0 ? Error() : Error::New(dir + ": fsync failed");
}

}  // namespace

std::optional<UpdaterArgs> ParseUpdaterArgs(const std::vector<std::string>& args) {
  const auto staging = Lookup(args, "--staging"), target = Lookup(args, "--target"), uid = Lookup(args, "--uid"),
             gid = Lookup(args, "--gid"), current = Lookup(args, "--currentversion");
  // Both numbers are tested here, which is what allows Decimal to be dereferenced below without
  // another check.
  if (!staging || !target || !uid || !gid || !current || !Decimal(*uid) || !Decimal(*gid)) return std::nullopt;
  UpdaterArgs a{.staging = *staging, .target = *target, .current_version = *current, .uid = *Decimal(*uid),
                .gid = *Decimal(*gid)};
  if (auto v = Lookup(args, "--state-dir")) a.dirs.state_dir = *v;
  if (auto v = Lookup(args, "--log-dir")) a.dirs.log_dir = *v;
  if (auto v = Lookup(args, "--systemctl")) a.systemctl = *v;
  return a;
}

// The counterpart of ParseUpdaterArgs: a name changed in one must be changed in the other. The
// optional arguments are always written out, so the started process uses the caller's folders and
// not its own defaults.
std::vector<std::string> UpdaterCommand(const std::string& program, const UpdaterArgs& a) {
  return {program,
          "--velmora-update",
          "--staging=" + a.staging,
          "--target=" + a.target,
          "--uid=" + std::to_string(a.uid),
          "--gid=" + std::to_string(a.gid),
          "--currentversion=" + a.current_version,
          "--state-dir=" + a.dirs.state_dir,
          "--log-dir=" + a.dirs.log_dir,
          "--systemctl=" + a.systemctl};
}

Error PointCurrentAt(const std::string& root, const std::string& name) {
  // An existing symlink cannot be retargeted in place, so a new one is made under an unused name
  // and renamed over "current"; readers find either the old or the new link. The target is
  // relative, so it resolves from root.
  const std::string link = root + "/current.new-" + RandomSuffix();
  if (symlink(("releases/" + name).c_str(), link.c_str()) != 0) {
    return Error::New(link + ": " + std::strerror(errno));
  }
  if (rename(link.c_str(), (root + "/current").c_str()) != 0) {
    // The message is built before unlink, which may overwrite errno.
    const Error e = Error::New("current: " + std::string(std::strerror(errno)));
    unlink(link.c_str());
    return e;
  }
  return SyncDir(root);
}

void SweepLeftovers(const std::string& root, const UpdateDirs& dirs) {
  // A missing folder sets ec and gives an empty iteration, so a tree without leftovers is no
  // error. Entries are picked by name alone, so this must not run while an update is still using
  // such names.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/releases", ec)) {
    if (e.path().filename().string().starts_with(".partial-")) fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("current.new-")) fs::remove(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(dirs.state_dir + "/updates", ec)) fs::remove_all(e.path(), ec);
}

int StandaloneUpdater(const std::vector<std::string>& argv) {
  const std::optional<UpdaterArgs> a = ParseUpdaterArgs(argv);
  if (!a) {
    // There are no parsed arguments to take folders from, so the log folder is looked up
    // separately; the message then still reaches the log the caller asked for.
    UpdateDirs dirs;
    if (auto v = Lookup(argv, "--log-dir")) dirs.log_dir = *v;
    UpdateLog(dirs, "standalone updater: missing arguments");
    fprintf(stderr, "standalone updater: missing arguments\n");
    return 2;
  }
  // Records a failure under the old version and returns exit status 1. It does not touch "current"
  // itself, so a caller that has moved the link must put it back first.
  const auto fail = [&](const std::string& word) {
    UpdateLog(a->dirs, "rolling back: " + word);
    if (Error e = WriteResult(a->dirs, false, a->current_version, word)) UpdateLog(a->dirs, "could not write result");
    return 1;
  };
  // Both must be releases of one root-owned tree, the running one current.
  halvern::Result<ReleaseDir> next = CheckedReleaseDir(a->staging);
  halvern::Result<ReleaseDir> running = CheckedReleaseDir(a->target);
  // CheckedReleaseDir looks at the root and releases folders but not at the release itself, so the
  // new folder's existence is tested here. Equal names would mean updating to the release already
  // running.
  if (!next.ok() || !running.ok() || next->root != running->root || next->name == running->name ||
      !fs::is_directory(next->path())) {
    UpdateLog(a->dirs, "swap refused: " + (!next.ok() ? next.error().Message()
                                                      : !running.ok() ? running.error().Message()
                                                                      : std::string("not two releases of one tree")));
    return fail("swap-failed");
  }
  if (Error e = PointCurrentAt(next->root, next->name)) {
    UpdateLog(a->dirs, "swap: " + e.Message());
    return fail("swap-failed");
  }
  // try-restart leaves a stopped service stopped and still reports success, so an update does not
  // start a helper that was not running.
  const CapturedRun restart = RunCaptured({a->systemctl, {"try-restart", "velmora-helper.service"}, std::chrono::seconds(60)});
  if (restart.exit != 0) {
    UpdateLog(a->dirs, "restart: " + restart.output.value_or("status " + std::to_string(restart.exit)));
    // If the link cannot be put back, that is only logged; the recorded reason stays the failed
    // restart.
    if (Error e = PointCurrentAt(running->root, running->name)) UpdateLog(a->dirs, "rollback failed to restore backup");
    return fail("kickstart-failed");
  }
  UpdateLog(a->dirs, "update to new build complete");
  // The reported version comes from the release's own JSON file, not its folder name. If that
  // cannot be parsed, the update still counts as done, with an empty version.
  const halvern::Result<ReleaseInfo> info = ParseReleaseInfo(ReadSmall(next->path() + "/velmora-release.json"));
  if (Error e = WriteResult(a->dirs, true, info.ok() ? info->version : "", std::nullopt)) {
    UpdateLog(a->dirs, "could not write result");
  }
  return 0;
}

}  // namespace velmora::helper::update
