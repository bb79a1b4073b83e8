// File: net/netns/netns.h
//
// Keeps the engine's own sockets out of the mesh: every socket made through
// `Listener`, `NewDialer` or `FromDialer` is pinned, before it is bound or
// connected, to the interface of the default route in the monitor's snapshot
// (or, in route mode, to the interface the kernel's routes pick for the
// destination, unless that is the mesh's own). Linux pins with
// SO_BINDTOIFINDEX, falling back to SO_BINDTODEVICE by name; neither needs
// privilege on an unbound socket. Loopback destinations are never pinned.
//
// When no interface can be chosen the socket goes ahead unbound; each
// distinct reason is logged once.
//
// A host whose own VPN holds the default route sets a socket protector
// instead: from then on it alone decides how each of these sockets leaves
// (still never for loopback destinations), whatever the binding switches say.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/netio/conn.h"
#include "net/netio/dialer.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::netns {

// "interface state invalid"
const Error& ErrInterfaceStateInvalid();
// "unspecified host"
const Error& ErrUnspecifiedHost();

// Process-wide switches; each logs when its value changes.
void SetBindToInterfaceByRoute(const logger::Logf& logf, bool v);
void SetDisableBindConnToInterface(const logger::Logf& logf, bool v);
// Only has an effect in the macOS GUI variants, which this system never is.
void SetDisableBindConnToInterfaceAppleExt(const logger::Logf& logf, bool v);

// Keeps one new socket out of the host's VPN before it is bound or
// connected; its error fails that socket.
using SocketProtector = std::function<Error(int fd)>;
// Process-wide; an empty one puts the interface binding back. Sockets made
// before keep what they got.
void SetSocketProtector(SocketProtector p);

// Pins fd to one interface: SO_BINDTOIFINDEX, or SO_BINDTODEVICE by name on
// kernels before 5.0.
Error BindSocketToInterface(int fd, int index);

// The binding hook itself, for sockets made outside this package.
netio::Control BindingControl(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4", "tcp6"; address: "ip:port" (names only through
  // a proxy).
  virtual Result<std::shared_ptr<netio::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                           std::string_view address) = 0;
  Result<std::shared_ptr<netio::Conn>> Dial(std::string_view network, std::string_view address) {
    return DialContext(Background(), network, address);
  }
};

// A plain dialer over OS sockets, with its settings and socket hook.
class NetDialer final : public Dialer {
 public:
  netio::Dialer os;

  Result<std::shared_ptr<netio::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                   std::string_view address) override {
    return os.DialContext(ctx, network, address);
  }
};

// Listens through the binding hook.
struct ListenConfig {
  netio::Control control;

  // network: "udp", "udp4", "udp6"; address: "ip:port" or ":port".
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                          std::string_view address) const;
  Result<std::shared_ptr<netio::Listener>> Listen(const Context& ctx, std::string_view network,
                                                  std::string_view address) const;
};

// A missing monitor stops the process.
ListenConfig Listener(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon);
// A dialer with 30 s keep-alive and no time limit, through FromDialer.
std::shared_ptr<Dialer> NewDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon);
// Sets the dialer's hook to the binding hook and passes it through the
// environment proxy: the result is a SOCKS5 dialer when ALL_PROXY (read once
// per process) names one.
std::shared_ptr<Dialer> FromDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> mon,
                                   std::shared_ptr<NetDialer> d);
// Whether FromDialer returned the proxy's dialer.
bool IsSOCKSDialer(const std::shared_ptr<Dialer>& d);

// Splits "host:port", "[v6]:port" or a bare host; the host without brackets.
std::string_view HostOf(std::string_view address);
bool IsLocalhost(std::string_view address);

}  // namespace halvern::netns
