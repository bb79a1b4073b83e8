// File: halvern/bridge/deskstream_bridge_link.h
//
// What the desk, host and viewer side alike, reaches in the bridge: clock
// and logs, the capturer, the task group, the peer check and the mesh
// server.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_env.h"
#include "halvern/bridge/deskstream_iface.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridge {

class Bridge;
class MeshServer;

class DeskVideoBridge {
 public:
  static deskVideoEnv Env(Bridge& b);
  static std::shared_ptr<DeskCapturer> Capturer(Bridge& b);
  static TaskGroup& Tasks(Bridge& b);
  static Result<DeskPeer> Authorize(Bridge& b, const Context& ctx, const netio::Addr& remote);
  // What a connection counts under at the pending cap: its node.
  static std::string Source(Bridge& b, const netio::Addr& remote);
  // The running mesh server; none while the engine is stopped.
  static std::shared_ptr<MeshServer> Server(Bridge& b);
};

// The clock and logs of a bridge; a wall clock and no logs without one.
deskVideoEnv deskEnvOf(Bridge* b);

}  // namespace halvern::bridge
