// File: helper/daemon.h
//
// The daemon around the service: its listening socket (systemd's, or one it
// binds for tests and hosts without systemd), the peer check at accept, one
// task per connection, and the shutdown on a termination signal.
//
// Linux has no code signatures to check, so a peer is who the kernel says
// it is: only non-root members of the client group are served. Root has no
// need of the helper, and refusing it keeps every request attributable to
// a user of the app.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "helper/service.h"

namespace velmora::helper {

inline constexpr int kMaxConnections = 16;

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
// call, or stops reading its replies.
void ServeConnection(int conn, const Peer& peer, HelperService& service);

// Accepts on listen_fd until it fails; each admitted peer gets a task while
// fewer than kMaxConnections are served, others are closed at once.
void AcceptLoop(int listen_fd, gid_t client_group, HelperService& service);

// Restores what must be restored before any request is taken, then tells the
// service manager the daemon is ready (nothing without NOTIFY_SOCKET).
void RecoverThenAnnounceReady(const std::function<void()>& recover);

// Blocks the termination signals in this thread and every thread it starts
// later; call before the first task. The returned descriptor reads them.
int BlockTerminationSignals();
// Waits for a termination signal on fd, runs the restore on the service's
// strand (after the operation running there ends) and ends the process with
// status 0.
[[noreturn]] void ShutDownOnSignal(int signal_fd, HelperService& service, const std::function<void()>& restore);

}  // namespace velmora::helper
