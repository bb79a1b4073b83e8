// File: halvern/bridge/mesh_exec_env.h
//
// What the host side of the remote shell (its sessions, shells and pumps)
// takes from the server that hands it a session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qvtime/clock.h"
#include "runtime/task.h"

namespace halvern::bridge {

class MeshExecHosts;

// What sessions use of the server that runs them. The tasks of a
// session's shell run in `tasks` and end with the session.
struct MeshExecEnv {
  std::function<void(std::string_view line)> user_log;
  std::function<void(const std::string& key, std::string_view line)> backend_log;
  // The engine state directory; "" when it does not resolve.
  std::function<std::string()> state_dir;
  std::shared_ptr<qvtime::Clock> clock;
  std::shared_ptr<TaskGroup> tasks;
  // The resumable terminals, which outlive every server.
  std::shared_ptr<MeshExecHosts> hosts;
};

}  // namespace halvern::bridge
