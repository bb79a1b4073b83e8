// File: ipn/ipnlocal/tcp_handler_hooks.h
//
// The slots through which the serve feature and the device web client take
// connections that reach the node's own addresses, and the SSH server the
// backend may hold. Features fill the slots once per process; unset, they
// answer nothing. The handler slots are called without the backend lock,
// the listener slot with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "feature/feature.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "types/logger/logger.h"
#include "wgengine/netstack/netstack.h"

namespace halvern::ipnlocal {

class LocalBackend;

// A connection to a service address (destination, source).
inline feature::Hook<netstack::TCPConnHandler(LocalBackend& b, const netip::AddrPort& dst,
                                              const netip::AddrPort& src)>
    hookServeTCPHandlerForVIPService;
// A connection to a serve port of an own address (destination port, source,
// whether it came through the public ingress).
inline feature::Hook<netstack::TCPConnHandler(LocalBackend& b, uint16_t dport, const netip::AddrPort& src,
                                              bool funnel)>
    hookTCPHandlerForServe;
// The device web client: serving one connection, (re)creating its listeners
// on the node's addresses (backend lock held), and stopping it.
inline feature::Hook<Error(LocalBackend& b, std::shared_ptr<netio::Conn> c)> hookHandleWebClientConn;
inline feature::Hook<void(LocalBackend& b)> hookUpdateWebClientListenersLocked;
inline feature::Hook<void(LocalBackend& b)> hookWebClientShutdown;

// An SSH server; none is built into this system.
class SSHServer {
 public:
  virtual ~SSHServer() = default;
  virtual Error HandleSSHConn(std::shared_ptr<netio::Conn> c) = 0;
  virtual int NumActiveConns() = 0;
  virtual void OnPolicyChange() = 0;
  virtual void Shutdown() = 0;
};
inline feature::Hook<Result<std::shared_ptr<SSHServer>>(logger::Logf logf, LocalBackend& b)> newSSHServer;

}  // namespace halvern::ipnlocal
