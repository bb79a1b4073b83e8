// File: helper/update/standalone_updater.h
//
// `StandaloneUpdater`: the helper run as root with "--velmora-update" once
// the app has exited. It points <root>/current at the new release in one
// rename (a link "current.new-<rand>" moved over it), restarts the helper
// service so the new release's helper serves, and records the outcome. The
// old release stays as the backup; a failed restart points current back.
// The tree stays root's; the app relaunches itself as the user.
//
// Arguments, each name=value: --staging (the new release folder),
// --target (the running release folder), --uid, --gid, --currentversion;
// optional --state-dir, --log-dir, --systemctl. Exit status 0 success, 1
// the swap or the restart failed (after the rollback), 2 an argument is
// missing or not a number.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/update/update_files.h"

namespace velmora::helper::update {

struct UpdaterArgs {
  std::string staging, target, current_version;
  int64_t uid = 0, gid = 0;
  UpdateDirs dirs;
  std::string systemctl = kDefaultSystemctl;
};

// The arguments, or none when one is missing or not a decimal number.
std::optional<UpdaterArgs> ParseUpdaterArgs(const std::vector<std::string>& args);
// The command line that starts the updater for args (program first).
std::vector<std::string> UpdaterCommand(const std::string& program, const UpdaterArgs& args);

// Runs the whole update; the exit status.
int StandaloneUpdater(const std::vector<std::string>& args);

// Points <root>/current at releases/<name> atomically and syncs the root.
halvern::Error PointCurrentAt(const std::string& root, const std::string& name);

// What an interrupted update may have left in the tree and the state
// folder: unfinished releases, unused links, update copies.
void SweepLeftovers(const std::string& root, const UpdateDirs& dirs);

}  // namespace velmora::helper::update
