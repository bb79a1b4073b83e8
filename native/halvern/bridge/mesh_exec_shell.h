// File: halvern/bridge/mesh_exec_shell.h
//
// How an interactive shell for a peer is prepared: which shell, with which
// arguments and environment, in which directory, with a short prompt and a
// reporter that prints the directory as OSC 7 after every command (watched
// by mesh_exec_cwd.h). zsh and POSIX shells read their set-up from a
// start-up directory ("velmora-rc-*" in the temporary directory) that lives
// until the shell has exited; bash, fish and PowerShell get it in a variable
// or their arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/pty/process.h"
#include "platform/pty/pty.h"

namespace halvern::bridge {

enum class MeshExecShellFamily { kZsh, kBash, kPowerShell, kFish, kPOSIX, kOther };

// By the lower-case base name of the shell's path.
MeshExecShellFamily MeshExecShellFamilyOf(std::string_view path);

// The host's SHELL when set, else zsh when the PATH has one, else /bin/sh.
std::string InteractiveShellPath();
std::vector<std::string> InteractiveShellArgs(const std::string& path);

// base without the entries whose keys the overlay has, then the overlay; an
// empty overlay gives base. Entries without a key ("=x", "x") never match.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overlay);
// The value of the first entry with this key; "" when none.
std::string MergedLookup(const std::vector<std::string>& env, std::string_view key);

// What the host brings to a shell's preparation.
struct MeshExecHost {
  std::vector<std::string> environ;  // this process's environment
  std::string shell_path;            // InteractiveShellPath()
  std::string home;                  // MeshExecHomeDir(): "" when not valid
  std::string cwd;                   // this process's working directory
  std::string tmp_dir;               // where start-up directories go
  std::string state_dir;             // the engine state directory, "" when it does not resolve
};
// The running process's.
MeshExecHost CurrentMeshExecHost(std::string state_dir);

// What the peer asked for.
struct MeshExecShellRequest {
  std::string term;
  uint32_t cols = 0, rows = 0;
  std::vector<std::string> env;  // the client's env pairs, name=value
  std::string stable_id;         // the caller's; "" when unknown
};

// A shell ready to start.
struct MeshExecShellPlan {
  MeshExecShellFamily family = MeshExecShellFamily::kOther;
  pty::Command command;
  bool reporting = false;
  // The working-directory key and start directory the observer watches
  // for; none when the output goes unobserved.
  std::optional<std::string> cwd_key;
  // The start-up directory to remove once the shell is done; "" for none.
  std::string rc_dir;
};

// Writes the start-up files the family needs and plans the rest.
MeshExecShellPlan PlanMeshExecShell(const MeshExecHost& host, const MeshExecShellRequest& req);

// Removes a start-up directory with its contents; nothing for "".
void RemoveMeshExecRcDir(const std::string& dir);

}  // namespace halvern::bridge
