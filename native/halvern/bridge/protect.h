// File: halvern/bridge/protect.h
//
// Protected sockets: a process-wide `SocketProtector` the host may set, which
// excludes one socket from the mesh's VPN before it connects. It is applied
// to every socket the engine makes for its own traffic (they all come from
// net/netns: control, relays, STUN, DNS upstreams, log upload, the magic
// socket) and to NativeHTTP's sockets (newHTTPClient reads the protector at
// every call, so a protector removed later is never called again there).
//
// With a protector set, SetSystemDNS's servers replace the process's
// resolver (netio::DefaultSystemResolver) by one that asks them itself over
// sockets protected by the protector of that moment; that replacement is
// never put back, and a protector set only later does not make one.
// NativeHTTP resolves names through the stored servers the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/dnsclient/resolver.h"
#include "net/httpclient/transport.h"
#include "net/netio/socket.h"
#include "net/netio/system_resolver.h"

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

// Calls p's Protect with each new socket.
netio::Control ProtectHook(std::shared_ptr<SocketProtector> p);

// The dial function of a resolver that asks `servers` itself: for each
// entry in order (trimmed of blanks when `trim`; skipped when empty) it
// dials the network asked for to the entry on `port`, and the first
// connection made is used; without one, the address the resolver asked for.
// An entry must be an IP address: a name would have to be resolved by the
// very resolver this dial serves. Each dial has a 10-second limit and runs
// `hook` on its socket.
dnsclient::DialFunc NameServerDial(std::vector<std::string> servers, bool trim, netio::Control hook,
                                   uint16_t port = dnsclient::kDNSPort);

// A resolver asking `servers` through sockets that p protects.
std::shared_ptr<netio::SystemResolver> NewProtectedResolver(std::vector<std::string> servers, bool trim,
                                                            std::shared_ptr<SocketProtector> p);

// With a protector set and `servers` (comma-separated) not empty, makes a
// protected resolver of the trimmed entries the process's resolver.
void applyGlobalProtectedDNS(const std::string& servers);

// NativeHTTP's transport for one call, reading the protector and the stored
// servers now: 10 s to connect, 30 s keep-alive; with a protector, its hook
// on every socket and names resolved by the stored servers (entries as
// stored) when there are any.
std::unique_ptr<httpclient::Transport> newHTTPClient();

}  // namespace halvern::bridge
