// File: host/runner/await_update.h
//
// The relauncher of an update (`velmora --await-update=<pid>`), started
// by the app host just before the app exits for an update: it waits for
// that process to end and for the helper's result file to be written (at
// most 120 s), then runs <root>/current/bin/velmora, so the user finds
// the app again, the new release or, after a failure, the old one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace velmora::runner {

struct AwaitUpdateOptions {
  std::string result_path = "/var/lib/velmora-helper/update-result.json";
  std::chrono::milliseconds limit = std::chrono::seconds(120);
  // The install root; empty: three levels above this program.
  std::string root;
};

// The pid of "--await-update=<pid>" among args, or none.
std::optional<pid_t> AwaitUpdatePid(int argc, char** argv);
// Waits as above and execs the current release's app; returns an exit
// status only when that cannot start.
int AwaitUpdateAndRelaunch(pid_t pid, const AwaitUpdateOptions& opts = {});

}  // namespace velmora::runner
