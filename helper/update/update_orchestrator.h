// File: helper/update/update_orchestrator.h
//
// `UpdateOrchestrator`: the daemon's side of performUpdate. It takes the
// archive the app staged, copies it into root's own folder, checks the
// copy's signature against the configured release key, reads the release's
// id and version from the copy, and unpacks the copy beside the running
// release (<root>/releases/<version>, renamed into place only when whole).
// Then it replies, waits for the app to exit, and starts the standalone
// updater of the running release. Who asks is the socket's peer: its pid,
// user and group, never what the message says.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "helper/update/release_archive.h"
#include "helper/update/release_signature.h"
#include "helper/update/update_files.h"
#include "runtime/task.h"

namespace velmora::helper::update {

// The refusals, as the app shows them.
inline constexpr const char* kNotValid = "Staged update is not a valid .app";
inline constexpr const char* kTargetMismatch = "Target does not match the running helper's bundle";
inline constexpr const char* kUnsafeLocation =
    "Please move Velmora to /Applications and run it from there once before updating";
inline constexpr const char* kAppOutside = "The app process is not inside the target bundle";
inline constexpr const char* kIdMismatch = "The staged app's bundle identifier does not match";
inline constexpr const char* kNotNewer = "The staged version is not newer than the current version";
inline constexpr const char* kCannotVerify = "Could not verify the staged app's signature";
inline constexpr const char* kBadSignature = "The staged app failed code-signature verification";

struct OrchestratorOptions {
  // The running release; empty: the folder above bin/ of /proc/self/exe.
  std::string own_release_dir;
  std::string release_key_path = kDefaultReleaseKeyPath;
  UpdateDirs dirs;
  std::string systemctl = kDefaultSystemctl;
  halvern::Duration app_exit_wait = std::chrono::seconds(60);
  ArchiveLimits limits;
  std::function<void(const std::string&)> log;
  // Starts the updater's command line, detached from the daemon; empty:
  // a transient systemd unit when systemd runs, else a detached re-exec.
  std::function<halvern::Error(const std::vector<std::string>&)> launch;
};

struct UpdatePeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class UpdateOrchestrator {
 public:
  explicit UpdateOrchestrator(OrchestratorOptions opts);
  ~UpdateOrchestrator();  // waits for the hand-overs it started
  UpdateOrchestrator(const UpdateOrchestrator&) = delete;
  UpdateOrchestrator& operator=(const UpdateOrchestrator&) = delete;

  // None: accepted, and the hand-over runs on its own task; else the
  // refusal's message.
  std::optional<std::string> Begin(const std::string& staging, const UpdatePeer& peer);

 private:
  struct Accepted {
    ReleaseDir running;
    std::string current_version, next_name;
    int pidfd = -1;
  };
  std::optional<std::string> Validate(const std::string& staging, const UpdatePeer& peer, Accepted& out);
  void HandOver(Accepted a, UpdatePeer peer);

  const OrchestratorOptions opts_;
  // One update is checked and unpacked at a time.
  std::mutex begin_mu_;
  std::mutex mu_;
  std::vector<halvern::Task> handovers_;
  int launches_ = 0;
};

// The default launch: `systemd-run --unit=velmora-update-<pid>-<n>
// --collect` when systemd runs (so the updater outlives the daemon's
// cgroup), else a double-forked, setsid'd child.
halvern::Error LaunchDetached(const std::vector<std::string>& argv, int n);

}  // namespace velmora::helper::update
