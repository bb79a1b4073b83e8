// File: halvern/bridge/mesh_server.h
//
// `MeshServer`: what the bridge uses of the embeddable server and its local
// API client. The production one wraps qvnet::Server and local::Client;
// tests use bridgetest::FakeMeshServer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/dns.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "types/apitype/apitype.h"

namespace halvern::wireguard {
class Tun;
}  // namespace halvern::wireguard

namespace halvern::bridge {

// Notification options of the watch: initial state, initial prefs, peer
// changes, initial status.
inline constexpr uint64_t kWatchOptions = 2 | 4 | 4096 | 16384;

// One notification stream. `Next` is called by one task; `Close` from any
// task, any number of times, and ends a `Next` in progress.
class NotifyWatcher {
 public:
  virtual ~NotifyWatcher() = default;
  virtual Result<ipn::Notify> Next() = 0;
  virtual void Close() = 0;
};

// A UDP socket on a mesh address.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual std::string LocalAddr() const = 0;
  virtual Error Close() = 0;
};

// (source, destination) -> (connection handler or none, intercept).
using MeshConnHandler = std::function<void(std::shared_ptr<netio::Conn>)>;
using MeshFallbackHandler =
    std::function<std::pair<MeshConnHandler, bool>(const netip::AddrPort& src, const netip::AddrPort& dst)>;
using MeshUnclaimedDecision = std::function<bool(const netip::AddrPort& src, const netip::AddrPort& dst)>;

class MeshServer {
 public:
  virtual ~MeshServer() = default;
  // Builds and starts the engine once; later calls return the first result.
  virtual Error Start() = 0;
  // Waits until the backend is Running; this node's mesh addresses.
  virtual Result<std::vector<netip::Addr>> Up(const Context& ctx) = 0;
  // Shuts the engine down; may take long.
  virtual Error Close() = 0;
  virtual Result<std::unique_ptr<NotifyWatcher>> WatchIPNBus(const Context& ctx, uint64_t opts) = 0;
  virtual Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) = 0;
  // This node's mesh addresses, each invalid when there is none.
  virtual std::pair<netip::Addr, netip::Addr> CorvaneIPs() = 0;
  virtual Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view addr) = 0;
  // The TUN device's name; empty without a device or when it has none.
  virtual std::string TunName() = 0;

  // Local API requests (the engine must have started).
  virtual Result<ipnstate::Status> Status(const Context& ctx) = 0;
  virtual Result<corvcfg::Node> PeerByID(const Context& ctx, corvcfg::NodeID id) = 0;
  virtual Result<corvcfg::DNSConfig> DNSConfig(const Context& ctx) = 0;
  virtual Result<ipn::Prefs> GetPrefs(const Context& ctx) = 0;
  virtual Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, std::string_view type) = 0;
  virtual Error DebugAction(const Context& ctx, std::string_view action) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual Result<std::vector<apitype::FileTarget>> FileTargets(const Context& ctx) = 0;
  virtual Error PushFile(const Context& ctx, const corvcfg::StableNodeID& id, int64_t size, std::string_view name,
                         std::unique_ptr<httpapi::Body> body) = 0;
  virtual Result<std::vector<apitype::WaitingFile>> AwaitWaitingFiles(const Context& ctx, Duration wait) = 0;
  // A waiting file's open body (the caller closes it) and its length.
  virtual Result<std::pair<std::unique_ptr<httpapi::Body>, int64_t>> GetWaitingFile(const Context& ctx,
                                                                                      std::string_view name) = 0;
  virtual Error DeleteWaitingFile(const Context& ctx, std::string_view name) = 0;
  // The node and user behind a mesh "ip:port"; local::ErrPeerNotFound() for
  // an address the engine does not know.
  virtual Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view addr);
  // The relay map the engine uses now.
  virtual Result<corvcfg::ZUZUMap> CurrentZUZUMap(const Context& ctx);

  // Streams over the mesh ("host:port"; names resolve in the engine).
  virtual Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network,
                                                    std::string_view addr);
  // Mesh TCP connections to ":port" on this node's mesh addresses.
  virtual Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view addr);
  // A UDP socket on a mesh address, for datagram relays.
  virtual Result<std::shared_ptr<netio::PacketConn>> ListenMeshPacket(std::string_view network,
                                                                      std::string_view addr);
  // A stream from the userspace stack (leaves through the exit node).
  virtual Result<std::shared_ptr<netio::Conn>> DialNetstack(const Context& ctx, std::string_view network,
                                                            std::string_view addr);
  // The address a dial would reach, and whether it goes over the mesh.
  virtual Result<std::pair<netip::AddrPort, bool>> ResolveForDial(const Context& ctx, std::string_view network,
                                                                  std::string_view addr);
  virtual std::function<void()> RegisterFallbackTCPHandler(MeshFallbackHandler h);
  virtual void SetForwardUnclaimedTCP(MeshUnclaimedDecision f);
  // The send-buffer size the userspace stack gives accepted TCP connections
  // per local port (0: the stack's default); none resets it.
  virtual void SetTCPSendBufferForPort(std::function<int64_t(uint16_t port)> f);
};

// The fields a start fills in.
struct MeshServerConfig {
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string Dir;
  // Engine lines: the format (the throttle's key) and the formatted line.
  std::function<void(std::string_view format, const std::string& line)> Logf;
  std::function<void(const std::string&)> UserLogf;
  Duration ForwardTCPDialTimeout = std::chrono::seconds(5);
  bool DisableLogtail = true;
  // Start an interactive login even when the backend has a login.
  bool ForceLogin = false;
  std::shared_ptr<wireguard::Tun> Tun;
  // Where the run's outside-trusted roots come from (PEM), if any.
  std::string ExtraRootCAs;
};

using MeshServerFactory = std::function<Result<std::shared_ptr<MeshServer>>(MeshServerConfig)>;

}  // namespace halvern::bridge
