// File: helper/daemon.h
//
// The daemon around the service: its listening socket (systemd's, or one it
// binds for tests and hosts without systemd), the peer check and the
// connection limits at accept, one task per connection, and the shutdown on
// a termination signal, which lets every request taken send its reply.
//
// Linux has no code signatures to check, so a peer is who the kernel says
// it is: only non-root members of the client group are served. Root has no
// need of the helper, and refusing it keeps every request attributable to
// a user of the app.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/connection_limits.h"
#include "helper/request_gate.h"
#include "helper/service.h"
#include "platform/rtnl/rtnl.h"
#include "runtime/task.h"

namespace velmora::helper {

// What the connections of one daemon share.
struct Daemon {
  HelperService& service;
  ConnectionLimits& limits;
  RequestGate& requests;
};

// Writes one line of a log category ("main", "service", "xpc", "update").
void LogLine(std::string_view category, const std::string& line);

// The peer of an accepted connection when it may be served; none, with the
// reason, otherwise.
std::optional<Peer> AdmittedPeer(int conn, gid_t client_group, std::string* why);

// The listening socket systemd passed (a SOCK_SEQPACKET Unix socket), or -1.
int SocketFromSystemd();
// Binds path (replacing a stale socket there, nothing else) with mode and
// group, and listens.
halvern::Result<int> BindSocket(const std::string& path, mode_t mode, std::optional<gid_t> group);

// Serves one connection until the peer goes, sends something that is not a
// call, stops reading its replies, or sends nothing for the idle limit.
void ServeConnection(int conn, const Peer& peer, Daemon& d);

// An accepted connection: served on a task of group when its peer is
// admitted and within the limits, closed at once otherwise. When a user's
// last connection ends, what it held of the network is undone.
void TakeConnection(int conn, gid_t client_group, Daemon& d, halvern::TaskGroup& group);

// Accepts on listen_fd until it fails, taking each connection.
void AcceptLoop(int listen_fd, gid_t client_group, Daemon& d);

// Watches for links the kernel removes and tells net about them on the
// service's strand: a device whose last descriptor closed takes what it
// held along. Stops on destruction.
class RemovedLinks {
 public:
  static halvern::Result<std::unique_ptr<RemovedLinks>> Watch(std::shared_ptr<net::NetService> net,
                                                              HelperService& service);
  ~RemovedLinks();

 private:
  explicit RemovedLinks(std::unique_ptr<halvern::rtnl::LinkRemovalWatch> w) : watch_(std::move(w)) {}
  const std::unique_ptr<halvern::rtnl::LinkRemovalWatch> watch_;
  halvern::Task task_;
};

// Restores what must be restored before any request is taken, then tells the
// service manager the daemon is ready (nothing without NOTIFY_SOCKET).
void RecoverThenAnnounceReady(const std::function<void()>& recover);

// Blocks the termination signals in this thread and every thread it starts
// later; call before the first task. The returned descriptor reads them.
int BlockTerminationSignals();
// Takes no new request, waits until every request taken has sent its reply,
// then runs the restore on the service's strand.
void ShutDown(Daemon& d, const std::function<void()>& restore);
// Waits for a termination signal on fd, shuts down and ends the process
// with status 0.
[[noreturn]] void ShutDownOnSignal(int signal_fd, Daemon& d, const std::function<void()>& restore);

}  // namespace velmora::helper
