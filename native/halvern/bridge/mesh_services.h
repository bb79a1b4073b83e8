// File: halvern/bridge/mesh_services.h
//
// What the bridge's mesh services (the remote shell, remote files and
// messages) take from the bridge: the engine's server, tasks that end
// before the bridge goes, its clock, its logs and its status documents. The
// bridge implements it; the services never see the bridge itself, so tests
// can run them on a fake.
//
// Also the admission every mesh server shares: a caller the engine's WhoIs
// knows, counted at the caps under its node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "halvern/bridge/mesh_server.h"
#include "net/connlimit/limits.h"
#include "net/netio/conn.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

namespace halvern::ssh {
struct ServerOptions;
}  // namespace halvern::ssh

namespace halvern::bridge {

// One SFTP transfer in the remote files service's transfer document.
struct SftpTransferSnapshot {
  std::string id, op;
  int64_t bytes = 0;  // done
  int64_t total = 0;
};

// The engine run of the moment: its server (none while the engine is
// down), state directory and this node's mesh addresses.
struct MeshRun {
  std::shared_ptr<MeshServer> srv;
  std::string dir;
  std::string ipv4, ipv6;
};

class MeshServices {
 public:
  virtual ~MeshServices() = default;

  // The current engine run's server; none while the engine is down.
  virtual std::shared_ptr<MeshServer> CurrentServer() = 0;
  virtual MeshRun CurrentRun() = 0;
  // The chosen exit node's ID ("" for none), and the one that went away
  // while chosen ("" unless so).
  virtual std::pair<std::string, std::string> ExitNode() = 0;
  // The engine state directory; "" when it does not resolve.
  virtual std::string EngineDir() = 0;
  virtual std::shared_ptr<qvtime::Clock> Clock() = 0;
  // Tasks the bridge joins before it goes.
  virtual std::shared_ptr<TaskGroup> Tasks() = 0;
  virtual void UserLine(std::string_view text) = 0;
  // Repeats of one key are throttled.
  virtual void BackendLogKeyed(const std::string& key, std::string_view text) = 0;
  // What the status document shows changed: a new one goes out.
  virtual void StatusChanged() = 0;
  // Queues the "sftpTransfers" document with these transfers (in id order)
  // when a listener is set, in the order of the calls; DeliverQueued then
  // hands the queue to the listener, to be called without the caller's locks.
  virtual void QueueTransfers(std::vector<SftpTransferSnapshot> transfers) = 0;
  virtual void DeliverQueued() = 0;

  template <typename... A>
  void BackendLogf(std::string_view format, const A&... a) {
    BackendLogKeyed(std::string(format), Sprintf(format, a...));
  }
  template <typename... A>
  void UserLogf(std::string_view format, const A&... a) {
    UserLine(Sprintf(format, a...));
  }
};

// The backend log as a logger, for parts that take one; repeats of one
// format are throttled.
logger::Logf MeshBackendLogf(MeshServices& s);

// Admits a connection from a node of the corvnet, keeping its WhoIs answer
// in the context (WithMeshExecWho).
Result<Context> AuthorizeMeshPeer(MeshServices& s, const netio::Addr& remote);
// What a connection from remote counts under at our caps: the stable ID of
// the node behind it, whichever of its addresses it came from; the address
// where the engine knows no node.
std::string MeshPeerSource(MeshServices& s, const netio::Addr& remote);
// The caps of a corvnet SSH server, counted per node.
void CapMeshSSHServer(MeshServices& s, ssh::ServerOptions& o, const connlimit::NodeLimits& limits);

}  // namespace halvern::bridge
