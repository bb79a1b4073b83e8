// File: halvern/bridge/protect.h
//
// Protected sockets: a process-wide `SocketProtector` the host may set, which
// excludes one socket from the mesh's VPN before it connects. It is applied
// to every socket the engine makes for its own traffic (they all come from
// net/netns: control, relays, STUN, DNS upstreams, log upload, the magic
// socket) and to the bridge's own HTTP clients, whose dial function
// (ProtectedDialContext) reads the current protector at each dial, so a
// protector removed later is never called again; with a protector and the
// system DNS servers given to SetSystemDNS, their names are resolved by
// asking those servers over protected UDP sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/httpclient/transport.h"
#include "net/netip/netip.h"
#include "runtime/context.h"

namespace halvern::bridge {

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Called with each new socket before it connects; an error fails that
  // connection attempt.
  virtual Error Protect(int32_t fd) = 0;
};

// Linux has no VPN service to ask, so this stands in for one: it pins each
// socket to the interface of the first default route of the main table
// (the kernel lists them by metric) that is not a TUN or WireGuard link.
// With a system TUN holding the default route and the uplink's default
// route kept behind it, the engine's packets then leave by the uplink and
// never loop into the TUN. Pinning needs no privilege on an unbound socket
// and no policy rule, unlike marking. Fails a socket when there is no such
// route.
std::shared_ptr<SocketProtector> NewDefaultRouteProtector();

// Process-wide, each under its own lock.
void SetAndroidProtector(std::shared_ptr<SocketProtector> p);
std::shared_ptr<SocketProtector> LoadAndroidProtector();
void StoreSystemDNS(std::string servers);
// The stored list split at every comma, entries as they are.
std::vector<std::string> LoadSystemDNS();

// 10 s to connect, 30 s keep-alive, the current protector on every socket.
httpclient::DialContextFunc ProtectedDialContext();

// Asks each server (port 53) in turn for host's A and AAAA records over UDP,
// through protected sockets; the first server that answers wins.
Result<std::vector<netip::Addr>> LookupWithServers(const Context& ctx, const std::string& host,
                                                   const std::vector<std::string>& servers,
                                                   const std::shared_ptr<SocketProtector>& p);

}  // namespace halvern::bridge
