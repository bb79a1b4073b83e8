// File: qvnet/qvnet.h
//
// `Server` assembles a whole mesh engine inside the process (system
// container, logging, network monitor, dialer, userspace engine, userspace
// TCP/IP glue, state store, local backend and the local API over the
// in-memory network), follows the backend until it runs, and lets the
// embedder listen and dial on mesh addresses.
//
//   qvnet::Server s;
//   s.Dir = dir;
//   s.AuthKey = key;
//   s.ControlURL = url;
//   Result<ipnstate::Status> st = s.Up(ctx);
//   auto ln = s.Listen("tcp", ":8080");
//   auto c = s.Dial(ctx, "tcp", "100.64.0.2:22");
//   s.Close();
//
// Fields are set before the first Start and only read afterwards, apart from
// `ForwardUnclaimedTCP`, an atomic slot the embedder may fill at any time.
// Start and Close are one-time actions safe from any task; a second caller
// waits for the first. The object is not reusable after Close.
//
// Lock: `mu` (of the registry) guards the listeners, the ephemeral port
// cursor and the fallback handlers. Flow lookups run on the stack's tasks
// and take it for each lookup. Fallback handlers and ForwardUnclaimedTCP are
// called with it held: they must not listen, close a listener, or register
// or remove a handler on the same server. No hand-over waits under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "client/local/local.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/state_store.h"
#include "net/dns/osconfig.h"
#include "net/httpclient/transport.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "platform/wireguard/tun.h"
#include "qvd/system.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/router/router.h"

namespace halvern::ipnlocal {
class LocalBackend;
}
namespace halvern::memnet {
class Listener;
}
namespace halvern::httpserve {
class Server;
}
namespace halvern::logtail {
class Logger;
}
namespace halvern::filch {
class Filch;
}

namespace halvern::qvnet {

// (source, destination) -> (connection handler or none, intercept).
using FallbackTCPHandler =
    std::function<std::pair<netstack::TCPConnHandler, bool>(const netip::AddrPort& src, const netip::AddrPort& dst)>;
// (source, destination) -> whether the flow is left to the stack's
// forwarding (true) or refused (false), for TCP flows nothing else claims.
using ForwardUnclaimedTCPFunc = std::function<bool(const netip::AddrPort& src, const netip::AddrPort& dst)>;
// The router factory: engine log function, TUN device, network monitor,
// health tracker, event bus.
using NewRouterFunc = std::function<Result<std::shared_ptr<router::Router>>(
    logger::Logf, std::shared_ptr<wireguard::Tun>, std::shared_ptr<netmon::Monitor>, health::Tracker,
    std::shared_ptr<eventbus::Bus>)>;

// Ephemeral listen ports, inclusive.
inline constexpr uint16_t kEphemeralPortFirst = 10002;
inline constexpr uint16_t kEphemeralPortLast = 19999;
// How long a flow waits for Accept before its connection is closed.
inline constexpr Duration kHandOverWait = std::chrono::seconds(1);

// Listen modes.
inline constexpr std::string_view kListenOnCorvnet = "listen-on-corvnet";
inline constexpr std::string_view kListenOnFunnel = "listen-on-funnel";
inline constexpr std::string_view kListenOnBoth = "listen-on-both";

struct listenKey {
  std::string network;
  netip::Addr host;  // invalid: any own address
  uint16_t port = 0;
  bool funnel = false;
  friend bool operator<(const listenKey& a, const listenKey& b) {
    if (a.network != b.network) return a.network < b.network;
    if (a.host != b.host) return a.host < b.host;
    if (a.port != b.port) return a.port < b.port;
    return a.funnel < b.funnel;
  }
};

class Server;
class listener;

// The listener registry a Server shares with its listeners, so a listener
// can close itself whatever task holds it.
struct registry {
  Mutex mu;
  std::map<listenKey, std::shared_ptr<listener>> listeners HV_GUARDED_BY(mu);
  uint16_t nextEphemeralPort HV_GUARDED_BY(mu) = 0;
  std::map<uint64_t, FallbackTCPHandler> fallbackTCPHandlers HV_GUARDED_BY(mu);
  uint64_t nextHandle HV_GUARDED_BY(mu) = 0;
  // Set by Start before any flow arrives; raised by Close.
  DoneChan shutdown;
  // The server's own log (for the unaccepted-connection line).
  logger::Logf logf;
};

// A listener on mesh addresses; flows are handed over to Accept.
class listener final : public netio::Listener, public std::enable_shared_from_this<listener> {
 public:
  listener(std::shared_ptr<registry> reg, std::vector<listenKey> keys, std::string addr,
           std::shared_ptr<netio::Listener> gonet_ln);
  ~listener() override;

  // A handed-over connection, or "qvnet: use of closed network connection"
  // once closed.
  Result<std::shared_ptr<netio::Conn>> Accept() override;
  // "qvnet: use of closed network connection" on a second call.
  Error Close() override;
  netio::Addr LocalAddr() const override;

  // Offers c to Accept for up to one second; closes it when nobody takes it,
  // the listener closes or the server shuts down.
  void handle(std::shared_ptr<netio::Conn> c);

  const std::vector<listenKey>& keys() const { return keys_; }
  const std::string& addr() const { return addr_; }

 private:
  friend class Server;
  Error closeLocked() HV_REQUIRES(reg_->mu);

  const std::shared_ptr<registry> reg_;
  const std::vector<listenKey> keys_;
  const std::string addr_;
  const Chan<std::shared_ptr<netio::Conn>> conn_{0};
  const DoneChan closedc_{0};
  bool closed_ HV_GUARDED_BY(reg_->mu) = false;
  const std::shared_ptr<netio::Listener> gonetLn_;
  std::atomic<int64_t> lastDropLog_{0};  // Unix nanoseconds of the last drop line
};

// A packet connection of the stack plus the registry entry reserving its key.
class udpPacketConn final : public netio::PacketConn {
 public:
  udpPacketConn(std::shared_ptr<tcpip::UdpConn> pc, std::shared_ptr<listener> ln)
      : pc_(std::move(pc)), ln_(std::move(ln)) {}
  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override { return pc_->ReadFrom(buf, from); }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  // Frees the key, then closes the stack connection (its result).
  Error Close() override;
  Error SetReadDeadline(Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return pc_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  const std::shared_ptr<tcpip::UdpConn> pc_;
  const std::shared_ptr<listener> ln_;
};

class Server {
 public:
  Server();
  // Closes a started server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- configuration, before the first Start
  std::string Dir;  // empty: <user config dir>/qvnet-<program>
  std::shared_ptr<ipn::StateStore> Store;  // none: file store "corvaned.state" in Dir
  std::string Hostname;                    // empty: the program name
  logger::Logf UserLogf;                   // none: standard log
  logger::Logf Logf;                       // none: engine lines dropped
  bool DisableLogtail = false;
  bool Ephemeral = false;
  std::string AuthKey;       // empty: QV_AUTHKEY, then QV_AUTH_KEY
  std::string ClientSecret;  // empty: QV_CLIENT_SECRET
  std::string ControlURL;    // empty: QV_CONTROL_URL, else the default server
  bool RunWebClient = false;
  uint16_t Port = 0;
  std::vector<std::string> AdvertiseTags;
  std::shared_ptr<wireguard::Tun> Tun;  // none: the stack terminates all mesh traffic
  std::shared_ptr<dns::OSConfigurator> DNS;
  NewRouterFunc NewRouter;
  Duration ForwardTCPDialTimeout{};
  // Starts an interactive login even when the stored node is logged in (the
  // knob QVNET_FORCE_LOGIN still counts when this is off).
  bool force_login = false;
  // PEM roots trusted besides the system's (the control URL off loopback
  // must be https).
  std::string extra_root_cas;
  // May be filled or replaced at any time; read afresh per unclaimed flow.
  syncs::AtomicValue<ForwardUnclaimedTCPFunc> ForwardUnclaimedTCP;

  // ---- lifecycle
  // One-time start; every call returns the stored "qvnet: ..." result.
  Error Start();
  // Starts and waits until the backend runs; the node's status.
  Result<ipnstate::Status> Up(const Context& ctx);
  // The first call shuts everything down; later ones return
  // "qvnet: use of closed network connection".
  Error Close();
  Result<local::Client*> LocalClient();
  qvd::System* Sys() { return sys_.get(); }
  // The node's own (IPv4, IPv6) addresses; invalid without a network map.
  std::pair<netip::Addr, netip::Addr> CorvaneIPs();

  // ---- listening, flows and dialing (listen.cc)
  Result<std::shared_ptr<netio::Listener>> Listen(std::string_view network, std::string_view address);
  Result<std::shared_ptr<netio::Listener>> listen(std::string_view network, std::string_view address,
                                                  std::string_view mode);
  Result<std::shared_ptr<netio::PacketConn>> ListenPacket(std::string_view network, std::string_view address);
  // Returns the function that removes exactly this registration. The
  // handler runs under mu: see the file comment.
  std::function<void()> RegisterFallbackTCPHandler(FallbackTCPHandler h);
  Result<std::shared_ptr<netio::Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address);
  Result<std::shared_ptr<netio::Conn>> DialNetstack(const Context& ctx, std::string_view network,
                                                    std::string_view address);
  Result<std::pair<netip::AddrPort, bool>> ResolveForDial(const Context& ctx, std::string_view network,
                                                          std::string_view address);
  // A client transport dialing through Dial.
  std::shared_ptr<httpclient::Transport> HTTPClient();

  // Flow lookups (installed into the stack by Start).
  std::pair<netstack::TCPConnHandler, bool> getTCPHandlerForFlow(const netip::AddrPort& src,
                                                                 const netip::AddrPort& dst);
  std::pair<netstack::UDPConnHandler, bool> getUDPHandlerForFlow(const netip::AddrPort& src,
                                                                 const netip::AddrPort& dst);
  netstack::TCPConnHandler getTCPHandlerForFunnelFlow(const netip::AddrPort& src, uint16_t dst_port);

  // Tests replace the node's own addresses (none: CorvaneIPs).
  std::function<std::pair<netip::Addr, netip::Addr>()> self_ips_for_test;
  // The backend Start made (none before).
  std::shared_ptr<ipnlocal::LocalBackend> backend_for_test() const { return lb_; }

 private:
  Error start();
  void close();
  void printAuthURLLoop();
  Error awaitRunning(const Context& ctx);
  // self: the node's own addresses, read before taking mu.
  std::shared_ptr<listener> listenerForDstAddrLocked(std::string_view base, const netip::AddrPort& dst, bool funnel,
                                                     const std::pair<netip::Addr, netip::Addr>& self)
      HV_REQUIRES(reg_->mu);
  Result<std::shared_ptr<listener>> registerListener(std::string_view network, std::string addr,
                                                     const netip::Addr& host, uint16_t port, std::string_view mode,
                                                     std::shared_ptr<netio::Listener> gonet_ln);
  std::pair<netip::Addr, netip::Addr> selfIPs();
  // The server's own messages: log upload, then UserLogf or standard log.
  template <typename... A>
  void logf(std::string_view format, const A&... args) const {
    userLogf_(format, args...);
  }

  std::shared_ptr<registry> reg_;
  logger::Logf userLogf_;    // made by Start
  logger::Logf engineLogf_;  // made by Start

  std::once_flag initOnce_;
  Error initErr_;
  Context shutdownCtx_;
  CancelFunc shutdownCancel_;
  std::string rootPath_;
  std::string hostname_;
  std::unique_ptr<qvd::System> sys_;
  std::shared_ptr<netmon::Monitor> netMon_;
  std::shared_ptr<qvdial::Dialer> dialer_;
  std::shared_ptr<wgengine::Engine> engine_;
  std::shared_ptr<netstack::Impl> netstack_;
  std::shared_ptr<ipnlocal::LocalBackend> lb_;
  logid::PublicID logid_;
  std::shared_ptr<filch::Filch> logbuffer_;
  std::shared_ptr<logtail::Logger> logtail_;
  std::shared_ptr<memnet::Listener> localAPIListener_;
  std::shared_ptr<local::Client> localClient_;  // shared with the backend's web client
  std::unique_ptr<httpserve::Server> localAPIServer_;
  std::once_flag resetServeStateOnce_;
  std::once_flag closeOnce_;
  bool started_ = false;  // written in initOnce_
  Task authLoop_;
  std::once_flag lbShutdownOnce_;
};

}  // namespace halvern::qvnet
