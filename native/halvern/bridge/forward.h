// File: halvern/bridge/forward.h
//
// What port forwards (loopback port -> peer service) and ingress forwards
// (mesh port -> local service) share: the forward entry, the fixed local
// port of a target (FNV-1a of the target, recorded in "forward_ports.json"
// by one background writer), and the dial-error log of the state directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/local_sock.h"
#include "net/netio/conn.h"
#include "runtime/context.h"

namespace halvern::bridge {

struct ForwardEntry {
  std::shared_ptr<LocalListener> local_ln;  // port forwards
  std::shared_ptr<netio::Listener> mesh_ln;  // ingress forwards
  int32_t local_port = 0;                    // loopback port, or the mesh port of an ingress forward
  Context ctx;
  CancelFunc cancel;

  Mutex mu;
  // An ingress forward may be pointed at another local port; a port
  // forward's target never changes.
  std::string target HV_GUARDED_BY(mu);
  Time last_active HV_GUARDED_BY(mu);

  std::string Target() HV_EXCLUDES(mu) {
    MutexLock l(mu);
    return target;
  }
  void Touch(Time now) HV_EXCLUDES(mu) {
    MutexLock l(mu);
    last_active = now;
  }
  Time LastActive() HV_EXCLUDES(mu) {
    MutexLock l(mu);
    return last_active;
  }
  // Stops accepting; relays end through ctx.
  void Close() {
    cancel();
    if (local_ln) (void)local_ln->Close();
    if (mesh_ln) (void)mesh_ln->Close();
  }
};

inline constexpr int kFixedPortFirst = 13389;
inline constexpr int kFixedPortLast = 16383;
inline constexpr int kFixedPortCount = kFixedPortLast - kFixedPortFirst + 1;  // 2995

// The JSON answer of opening a forward or an ingress: ok, and the token and
// local port or the error.
std::string OpenResult(const std::string& token, int64_t port, const std::string& error);

// 13389 + FNV-1a(target) mod 2995.
int HashedPort(std::string_view target);
// "host:port", the host in brackets when it holds a colon.
std::string JoinTarget(std::string_view host, int64_t port);
// Whether 127.0.0.1:port can be bound now.
bool IsLoopbackPortFree(int port);

using PortMap = std::map<std::string, int>;
// Compact JSON, keys sorted.
std::string EncodeForwardPorts(const PortMap& m);
// None unless the text is a JSON object whose values are ports (1-65535).
std::optional<PortMap> ParseForwardPorts(std::string_view text);
// Writes "forward_ports.json" (0600, through ".tmp" and a rename) on one
// long-lived worker, so writes never overlap and land in order.
void WriteForwardPortsAsync(std::string dir, PortMap m);
// Waits until the writes queued so far have landed.
void FlushForwardPortsWrites();
std::optional<PortMap> ReadForwardPorts(const std::string& dir);

// Appends a line to "dial-errors.log" of dir (0600, no symlinks followed),
// keeping the file's last 1 MiB once it passes 2 MiB.
void AppendDialError(const std::string& dir, Time now, std::string_view line);

}  // namespace halvern::bridge
