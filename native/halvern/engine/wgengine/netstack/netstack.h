// File: wgengine/netstack/netstack.h
//
// `Impl` joins the userspace TCP/IP stack (platform/tcpip) to the engine when
// there is no TUN device: the TUN wrapper's two hooks hand it the mesh
// packets it takes, the stack's output leaves through three queues (toward
// the mesh, toward the host, back into the stack), and every new TCP or UDP
// flow is terminated in the DNS service, a backend service, a flow hook of
// the embeddable server, or forwarded through a host socket.
//
//   auto ns = netstack::Impl::Create(logf, wrapper, engine, msock, dialer, dns, pm).value();
//   ns->ProcessSubnets = true;
//   ns->Start(std::shared_ptr<netstack::Backend>(backend));
//   ...
//   ns->Close();
//
// Lock order: `mu_` before the stack's locks; the stack calls the gates
// without its own lock held. Switches and flow hooks are set before Start and
// only read afterwards.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/hostinfo.h"
#include "net/connlimit/conn_limiter.h"
#include "net/dns/manager.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "net/packet/packet.h"
#include "net/qvdial/qvdial.h"
#include "net/qvtun/wrapper.h"
#include "wgengine/netstack/gro/gro.h"
#include "platform/tcpip/address.h"
#include "platform/tcpip/conn.h"
#include "platform/tcpip/stack.h"
#include "platform/tcpip/tcp_forwarder.h"
#include "platform/tcpip/udp_forwarder.h"
#include "proxymap/proxymap.h"
#include "qvd/netstack.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "wgengine/engine.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/netstack/link_endpoint.h"

namespace halvern::netstack {

// Takes over a terminated TCP connection and closes it.
using TCPConnHandler = std::function<void(std::shared_ptr<netio::Conn>)>;
// Takes over a UDP flow (a stream to the client and a packet connection) and
// closes it.
using UDPConnHandler = std::function<void(std::shared_ptr<tcpip::UdpConn>)>;
// Applied to an accepted connection before its handler runs.
using SocketOption = std::function<void(tcpip::TcpEndpoint&)>;

// What the glue asks of the local backend. Every operation may be called from
// the packet path at any time: answers come from atomically replaced state.
class Backend {
 public:
  virtual ~Backend() = default;
  // The peer API port listening on this local address, if any.
  virtual std::pair<uint16_t, bool> GetPeerAPIPort(const netip::Addr& ip) = 0;
  // Local TCP ports the stack must take (SSH, web client, serve).
  virtual bool ShouldInterceptTCPPort(uint16_t port) = 0;
  // Service address-ports this node serves.
  virtual bool ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) = 0;
  // Whether a 4via6 address lies in a route this node advertises.
  virtual bool ShouldHandleViaIP(const netip::Addr& ip) = 0;
  // Whether the IPv4 target inside a 4via6 address may be reached.
  virtual bool ShouldForwardToVia(const netip::Addr& ip) = 0;
  // The backend's own TCP service for (client, destination), if any, with
  // the options to apply to the connection first.
  virtual std::pair<TCPConnHandler, std::vector<SocketOption>> TCPHandlerForDst(const netip::AddrPort& src,
                                                                                 const netip::AddrPort& dst) = 0;
};

// Filter verdicts of the hooks.
inline constexpr int kMaxInFlightConnectionAttempts = 2048;
inline constexpr int kMaxInFlightConnectionAttemptsPerClient = kMaxInFlightConnectionAttempts * 2 / 3;  // 1365
inline constexpr size_t kUDPBufSize = 65495;
inline constexpr int kUserPingSlots = 20;

// The process-wide per-port TCP send-buffer function (none: 0 for every
// port). Kept for the rest of the process.
using SendBufferFunc = std::function<int64_t(uint16_t port)>;
void SetTCPSendBufferForPort(SendBufferFunc f);
int64_t tcpSendBufferSizeForPort(uint16_t port);

// Package knobs, read once.
struct Knobs {
  bool debug = false;
  Duration keepalive_idle{};
  Duration keepalive_interval{};
};
const Knobs& knobs();
// "QV_DEBUG_NETSTACK_LOOPBACK_PORT" as Create reads it.
std::optional<uint16_t> LoopbackPortKnob();
// "QV_NETSTACK_ENABLE_RACK" as Create reads it: 1 for "true", else 0.
int LossRecoveryKnob();

// Sends one echo request from the host and waits for its reply.
Error sendOutboundUserPing(const logger::Logf& logf, const netip::Addr& dst, Duration timeout);
using UserPinger = std::function<Error(const logger::Logf& logf, const netip::Addr& dst, Duration timeout)>;

class Impl final : public qvd::NetstackImpl, public std::enable_shared_from_this<Impl> {
 public:
  using TCPFlowHook = std::function<std::pair<TCPConnHandler, bool>(const netip::AddrPort& src,
                                                                    const netip::AddrPort& dst)>;
  using UDPFlowHook = std::function<std::pair<UDPConnHandler, bool>(const netip::AddrPort& src,
                                                                    const netip::AddrPort& dst)>;

  // Refuses missing parts in the order "nil magicsock.Conn", "nil tundev",
  // "nil logger", "nil Engine", "nil proxymap.Mapper", "nil Dialer"; dns may
  // be null. `clock` (the system clock when null) drives the stack and the
  // UDP idle timers.
  static Result<std::shared_ptr<Impl>> Create(logger::Logf logf, std::shared_ptr<qvtun::Wrapper> tundev,
                                              std::shared_ptr<wgengine::Engine> e,
                                              std::shared_ptr<magicsock::Conn> mc,
                                              std::shared_ptr<qvdial::Dialer> dialer,
                                              std::shared_ptr<dns::Manager> dns,
                                              std::shared_ptr<proxymap::Mapper> pm,
                                              std::shared_ptr<qvtime::Clock> clock = nullptr);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Takes a std::shared_ptr<Backend> or an empty value (no backend).
  // Anything else, a null backend or a second Start aborts the process.
  Error Start(std::any backend) override;
  Error Close();

  void UpdateNetstackIPs(const netmap::NetworkMap* nm) override;
  void UpdateIPServiceMappings(const std::map<netip::Addr, corvcfg::ServiceName>& m) override;
  void UpdateActiveVIPServices(const std::vector<std::string>& names) override;

  Result<std::shared_ptr<tcpip::TcpConn>> DialContextTCPWithBind(const Context& ctx, const netip::Addr& local,
                                                                 const netip::AddrPort& remote);
  Result<std::shared_ptr<tcpip::UdpConn>> DialContextUDPWithBind(const Context& ctx, const netip::Addr& local,
                                                                 const netip::AddrPort& remote);
  Result<std::shared_ptr<tcpip::TcpConnListener>> ListenTCP(std::string_view network, std::string_view address);
  Result<std::shared_ptr<tcpip::UdpConn>> ListenPacket(std::string_view network, std::string_view address);

  // Set before Start.
  TCPFlowHook GetTCPHandlerForFlow;
  UDPFlowHook GetUDPHandlerForFlow;
  bool CheckLocalTransportEndpoints = false;
  bool ProcessLocalIPs = false;
  bool ProcessSubnets = false;
  Duration ForwardTCPDialTimeout{};
  // Caps on the TCP connections forwarded to host sockets and the DNS
  // service, per client address and in all.
  connlimit::Limits ForwardLimits = connlimit::kNetstackForward;
  // Ports of the node's own addresses that are forwarded to the host's
  // loopback; others are refused, so peers reach no loopback-only service
  // by accident.
  std::set<uint16_t> loopback_forward_ports;
  // Pings a target from this host for a user ping; tests replace it.
  UserPinger user_pinger = sendOutboundUserPing;

  // ---- Used by the hooks and tests. ----
  // TCP for the stack joins the batch's coalescer `g` (started here on the
  // batch's first such packet); returns the verdict and the coalescer.
  std::pair<filter::Response, gro::GRO*> injectInboundHook(packet::Parsed& p, gro::GRO* g);
  filter::Response handleLocalPackets(packet::Parsed& p);
  int outboundQueueForPacket(const tcpip::PacketBufferPtr& pkt);
  bool shouldProcessInbound(const packet::Parsed& p);
  std::pair<netip::Addr, bool> shouldHandlePing(const packet::Parsed& p);
  bool shouldSendToHost(const tcpip::PacketBufferPtr& pkt);
  bool isSelfDst(const tcpip::PacketBufferPtr& pkt);
  bool isLocalIP(const netip::Addr& ip) const;
  bool isVIPServiceIP(const netip::Addr& ip) const;

  bool wrapTCPHandle(const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt) HV_EXCLUDES(mu_);
  bool wrapUDPHandle(const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt);
  void decrementInFlightTCPForward(const tcpip::TransportId& id, const netip::Addr& client) HV_EXCLUDES(mu_);
  void addSubnetAddress(const netip::Addr& ip) HV_EXCLUDES(mu_);
  void removeSubnetAddress(const netip::Addr& ip) HV_EXCLUDES(mu_);

  const std::shared_ptr<tcpip::Stack>& stack() const { return ipstack_; }
  const std::shared_ptr<linkEndpoint>& link() const { return linkEP_; }
  int64_t forwardInFlightPerClientDropped() const { return forwardInFlightPerClientDropped_.load(); }
  std::set<corvcfg::ServiceName> ActiveVIPServicesForTest() const;
  int ConnsOpenBySubnetIPForTest(const netip::Addr& ip) HV_EXCLUDES(mu_);
  size_t PacketsInFlightForTest() HV_EXCLUDES(mu_);
  uint16_t PeerAPIPortStoredForTest(bool v6) const { return v6 ? peerapiPort6_.load() : peerapiPort4_.load(); }

 private:
  friend class SubnetRef;
  using AddrPred = std::function<bool(const netip::Addr&)>;

  Impl(logger::Logf logf, std::shared_ptr<qvtun::Wrapper> tundev, std::shared_ptr<wgengine::Engine> e,
       std::shared_ptr<magicsock::Conn> mc, std::shared_ptr<qvdial::Dialer> dialer,
       std::shared_ptr<dns::Manager> dns, std::shared_ptr<proxymap::Mapper> pm,
       std::shared_ptr<qvtime::Clock> clock);
  template <typename... A>
  void debugf(std::string_view format, const A&... args) const {
    if (knobs().debug) logf_(format, args...);
  }
  std::shared_ptr<Backend> backend() const { return lb_; }
  bool Ready() const { return ready_.load(std::memory_order_acquire) && !ctx_.IsDone(); }
  void SetPredicates(AddrPred local, AddrPred vip);
  std::atomic<uint32_t>& peerAPIPortAtomic(const netip::Addr& ip) { return ip.Is4() ? peerapiPort4_ : peerapiPort6_; }
  filter::Response answerPing(packet::Parsed& p, const netip::Addr& target, bool from_mesh);
  void userPing(const netip::Addr& target, std::vector<uint8_t> reply, bool from_mesh);
  void injectToWireGuard();
  void injectToHost();
  void injectLoopback();
  void readDone(int q);

  // Forwarding (forward.cc).
  void acceptTCP(std::shared_ptr<tcpip::TcpForwarder::Request> r);
  void acceptUDP(tcpip::UdpForwarder::Request& r);
  bool forwardTCP(const std::function<std::shared_ptr<tcpip::TcpConn>(const std::vector<SocketOption>&)>& connect,
                  const netip::Addr& client, bool own, const netip::AddrPort& dial);
  void handleDNSUDP(netip::AddrPort client, std::shared_ptr<tcpip::UdpConn> c);
  void forwardUDP(std::shared_ptr<tcpip::UdpConn> c, netip::AddrPort client, netip::AddrPort dst, bool loopback);
  // Starts a task owned by this Impl (waited for by Close), or reports why
  // it could not: peers' packets ask for these, so a failure refuses the
  // flow.
  Error TryGo(std::string name, std::function<void()> fn);

  const logger::Logf logf_;
  const std::shared_ptr<qvtun::Wrapper> tundev_;
  const std::shared_ptr<wgengine::Engine> e_;
  const std::shared_ptr<magicsock::Conn> mc_;
  const std::shared_ptr<qvdial::Dialer> dialer_;
  const std::shared_ptr<dns::Manager> dns_;
  const std::shared_ptr<proxymap::Mapper> pm_;
  const std::shared_ptr<qvtime::Clock> clock_;
  std::shared_ptr<tcpip::Stack> ipstack_;
  std::shared_ptr<linkEndpoint> linkEP_;
  std::shared_ptr<tcpip::TcpForwarder> tcpFwd_;
  std::shared_ptr<tcpip::UdpForwarder> udpFwd_;
  Context ctx_;
  CancelFunc ctxCancel_;
  std::vector<Task> injectTasks_;
  std::shared_ptr<Backend> lb_;  // written by Start before ready_ is set
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::optional<uint16_t> loopbackPort_;
  std::atomic<uint32_t> peerapiPort4_{0};
  std::atomic<uint32_t> peerapiPort6_{0};
  syncs::AtomicValue<std::shared_ptr<const AddrPred>> atomicIsLocalIPFunc_;
  syncs::AtomicValue<std::shared_ptr<const AddrPred>> atomicIsVIPServiceIPFunc_;
  syncs::AtomicValue<std::shared_ptr<const std::map<netip::Addr, corvcfg::ServiceName>>> atomicIPVIPServiceMap_;
  syncs::AtomicValue<std::shared_ptr<const std::set<corvcfg::ServiceName>>> atomicActiveVIPServices_;
  std::atomic<int64_t> forwardInFlightPerClientDropped_{0};
  connlimit::Limiter forwardLimiter_{"netstack"};  // made from ForwardLimits by Start

  Mutex mu_;
  std::map<netip::Addr, int> connsOpenBySubnetIP_ HV_GUARDED_BY(mu_);
  std::map<netip::Addr, int> connsInFlightByClient_ HV_GUARDED_BY(mu_);
  std::unordered_set<tcpip::TransportId> packetsInFlight_ HV_GUARDED_BY(mu_);

  // Tasks this Impl started, and acceptTCP runs on the forwarder's tasks.
  TaskGroup tasks_;
  Mutex active_mu_;
  CondVar active_cv_;
  int active_accepts_ HV_GUARDED_BY(active_mu_) = 0;
};

// Text of a transport identifier: "remote -> local", IPv6 in brackets.
std::string stringifyTEI(const tcpip::TransportId& id);
// An IPv4-mapped address becomes IPv4; other lengths give the invalid address.
netip::Addr netaddrIPFromNetstackIP(const tcpip::IpAddress& a);
// 4 bytes IPv4, 16 bytes IPv6 (a mapped address stays IPv6).
std::pair<netip::AddrPort, bool> ipPortOfNetstackAddr(const tcpip::IpAddress& a, uint16_t port);


}  // namespace halvern::netstack
