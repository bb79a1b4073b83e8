// File: wgengine/magicsock/magicsock.h
//
// The magic socket: WireGuard's network binding. It owns one UDP socket per
// address family and one endpoint per peer of the network map, hands the
// WireGuard device its receive functions, and sends each peer's packets on
// the path its endpoint picks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/httpapi/httpapi.h"
#include "net/netcheck/netcheck.h"
#include "net/netcheck/report.h"
#include "net/netlogfunc/netlogfunc.h"
#include "net/netmon/monitor.h"
#include "net/packet/packet.h"
#include "net/ping/ping.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/tlsconn/certificate.h"
#include "platform/wireguard/bind.h"
#include "platform/wireguard/device.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/waitgroup.h"
#include "syncs/atomic_value.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/nettype/nettype.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/disco_exchange.h"
#include "wgengine/magicsock/disco_sender.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/endpoint_tracker.h"
#include "wgengine/magicsock/metrics.h"
#include "wgengine/magicsock/peer_map.h"
#include "wgengine/magicsock/rebind_on_error.h"
#include "wgengine/magicsock/rebinding_conn.h"
#include "wgengine/magicsock/relay_conns.h"
#include "wgengine/magicsock/relay_manager.h"
#include "wgengine/magicsock/relay_peer.h"
#include "wgengine/router/router.h"

namespace halvern::filter {
class Filter;
}  // namespace halvern::filter
namespace halvern::usermetric {
class Registry;
}  // namespace halvern::usermetric

namespace halvern::magicsock {

struct Options {
  std::shared_ptr<eventbus::Bus> EventBus;  // required
  logger::Logf Logf;                        // required
  uint16_t Port = 0;                        // preferred UDP port; 0: any
  std::shared_ptr<netmon::Monitor> NetMon;  // required
  health::Tracker HealthTracker;            // absent: health calls do nothing
  // Makes the UDP sockets instead of the OS; for tests only.
  std::shared_ptr<nettype::PacketListener> TestOnlyPacketListener;
  // Where the traffic counters are exported; used only by New. Absent: not
  // exported.
  usermetric::Registry* Metrics = nullptr;

  // Relay connections and the home region.
  std::string ZuzuAppName;                              // sent to relay servers
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;  // trusted besides the system's
  std::function<void()> ZuzuActiveFunc;                 // a relay connection started
  // Claims a relayed packet before the peer lookup (region, packet, source).
  std::function<bool(int, std::span<const uint8_t>, const netip::AddrPort&)> OnZUZURecv;
  std::shared_ptr<qvtime::Clock> Clock;                 // absent: the system clock

  // The coordination server's switches; absent: every one reads as off.
  std::shared_ptr<const controlknobs::Knobs> ControlKnobs;
  // No port mapper even when the port-mapping feature is present.
  bool DisablePortMapper = false;
  // Replaces the random disco key unless all zero.
  key::DiscoPrivate DiscoPrivateKey;

  // Own endpoint discovery.
  std::function<void(const std::vector<corvcfg::Endpoint>&)> EndpointsFunc;  // each changed list
  std::function<Duration()> IdleFunc;  // how long the node has been idle; absent: never idle
  // Runs one NAT probe; absent: the socket's own prober over its sockets.
  std::function<Result<netcheck::ReportPtr>(const Context&, const netcheck::MapPtr&, const netcheck::GetReportOpts&)>
      NATProber;
};

// A UDP send refused while the node may use TCP port 443 only:
// "magicsock: UDP send refused: only TCP port 443 is allowed".
const Error& ErrOnlyTCP443();

// The home relay region changed after a NAT report.
struct HomeZUZUChanged {
  int Old = 0;
  int New = 0;
};

class ConnBind;

class Conn : public std::enable_shared_from_this<Conn>, private RelayHost {
 public:
  // Checks the options (NetMon, then EventBus, then Logf, whose absence is a
  // programming error) and binds the sockets.
  static Result<std::shared_ptr<Conn>> New(Options opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Stops the socket for good; idempotent.
  Error Close() HV_EXCLUDES(mu_);
  // Takes and releases the socket's mutex: a check that it is not stuck.
  void ProbeLocks() HV_EXCLUDES(mu_) { MutexLock l(mu_); }
  // While on, the socket's debug lines are written.
  void SetDebugLoggingEnabled(bool on) { debug_logging_.store(on); }
  bool DebugLoggingEnabled() const { return debug_logging_.load(); }
  // Counts every tunnel packet sent to or received from a peer; an empty
  // callback removes it. Called on the packet path.
  void SetConnectionCounter(netlogfunc::ConnectionCounter fn) { conn_counter_.Store(std::move(fn)); }
  // Limits the node to TCP port 443: UDP sends are refused (and counted as
  // send errors), the NAT report measures over HTTPS only and the port
  // mapper maps nothing.
  void SetOnlyTCP443(bool on) { only_tcp443_.store(on); }
  // The binding to give the WireGuard device.
  std::shared_ptr<wireguard::Bind> Bind() const;

  // WireGuard's side, reached through the binding.
  Error Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep, size_t offset);
  // A peer's node key as 64 hex digits.
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view s) HV_EXCLUDES(mu_);

  // Rebinds both sockets, keeping the port.
  void Rebind() HV_EXCLUDES(mu_);
  // The IPv4 socket's port.
  uint16_t LocalPort() const { return pconn4_.Port(); }
  // The port asked for (options or SetPreferredPort); 0: any.
  uint16_t PreferredPort() const { return uint16_t(port_.load()); }
  // Whether path-MTU discovery is on: do-not-fragment on every socket,
  // bound now or later.
  bool PeerMTUEnabled() const { return peer_mtu_enabled_.load(); }
  // Test hook: the do-not-fragment option of the IPv4 socket now.
  Result<bool> DontFragment4ForTesting() const { return pconn4_.DontFragment(); }
  // The network went up or down: down closes every relay connection and
  // makes the port mapper forget its mapping, up reopens the home region's.
  void SetNetworkUp(bool up) HV_EXCLUDES(mu_);
  // The node key; relay connections exist only while it is set.
  void SetPrivateKey(const key::NodePrivate& k) HV_EXCLUDES(mu_);

  // Applies a full live network map: the self node (an empty view: none)
  // and the peers, whose endpoints are made, updated and, for peers gone
  // from the map, deleted. No map at all is no self and no peers.
  void SetNetworkMap(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers) HV_EXCLUDES(mu_);

  // ---- incremental network-map changes, filter and status ----
  // As SetNetworkMap, for a map loaded from the on-disk cache.
  void SetNetworkMapCached(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers)
      HV_EXCLUDES(mu_);
  // Whether the last full map came from the cache, with no delta since.
  bool UsingCachedNetmap() const { return using_cached_netmap_.load(); }
  // Adds or updates one peer without comparing or collecting the others.
  void UpsertPeer(const corvcfg::NodeView& n) HV_EXCLUDES(mu_);
  // Removes the peer of that node ID and its endpoint.
  void RemovePeer(corvcfg::NodeID id) HV_EXCLUDES(mu_);
  // Applies per-peer changes (new endpoints, new home relay region);
  // mutations of nodes without an endpoint and other kinds are skipped.
  void UpdateNetmapDelta(std::span<const netmap::NodeMutation> muts) HV_EXCLUDES(mu_);
  // Adds the socket's view: the self status and, when wanted, one peer
  // status per endpoint.
  void UpdateStatus(ipnstate::StatusBuilder& sb) HV_EXCLUDES(mu_);
  // The packet filter now in force.
  void SetFilter(std::shared_ptr<const filter::Filter> f) HV_EXCLUDES(mu_);
  // The endpoint of a node key; null when none.
  std::shared_ptr<Endpoint> EndpointForNodeKey(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // The change history of a peer's endpoint.
  Result<std::vector<EndpointChange>> GetEndpointChanges(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // The peer-relay servers in use, by node address (for diagnostics): known
  // peers and this node; other servers are left out.
  std::set<netip::Addr> PeerRelays() HV_EXCLUDES(mu_);

  // Test hook: trusts `addr` as the peer's best path for a long time.
  void SetBestAddrForTesting(const key::NodePublic& k, const EpAddr& addr) HV_EXCLUDES(mu_);

  // Test hook: routes one datagram as a receive function would. The slot
  // keeps size 0 when the datagram is not for the device.
  wireguard::RecvPacket ReceiveForTesting(std::span<uint8_t> datagram, const netip::AddrPort& src);

  const Metrics& metrics() const { return *metrics_; }

  // ---- the engine's switches and diagnosis (engine_calls.cc) ----
  // Whether path-MTU discovery should be on: QV_DEBUG_ENABLE_PMTUD when set,
  // otherwise the control knob PeerMTUEnable.
  bool ShouldPMTUD() const;
  // Switches path-MTU discovery to ShouldPMTUD. A switch that leaves no
  // socket with the option is rolled back (discovery off); either way the
  // peers' paths are probed afresh.
  void UpdatePMTUD() HV_EXCLUDES(mu_);
  // How long ago WireGuard last received from peer k, in whole seconds
  // ("45s", "1m5s"), or "never".
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // Sees each disco message the socket opens, as capture path 254; an empty
  // callback removes it.
  void InstallCaptureHook(packet::CaptureCallback cb) { capture_hook_.Store(std::move(cb)); }

  // ---- disco exchange (disco_exchange.cc) ----
  key::DiscoPublic DiscoPublicKey() const { return disco_atomic_.Load()->pub; }
  // Authenticates and dispatches one disco message (from the magic on, at
  // least 38 bytes) that came from `src` over `via` (kRxPathUDP or
  // kRxPathZuzu). `relay_node_key` names the sender over a relay, zero
  // otherwise; `relay_handshake` is the Geneve control flag.
  void HandleDiscoMessage(std::span<const uint8_t> msg, const EpAddr& src, bool relay_handshake,
                          const key::NodePublic& relay_node_key, std::string_view via) HV_EXCLUDES(mu_);
  // Seals m for a known peer's disco key and sends it to `dst`: whether it
  // left, and why not.
  std::pair<bool, Error> SendDiscoMessage(const EpAddr& dst, const key::NodePublic& dst_key,
                                          const key::DiscoPublic& dst_disco, const disco::Message& m,
                                          int log_level) HV_EXCLUDES(mu_);
  // Asks the peer over its home relay to ping our endpoints, refreshing them
  // first when they are stale. `zuzu_addr` is the peer's relay path.
  void EnqueueCallMeMaybe(const netip::AddrPort& zuzu_addr, const std::shared_ptr<Endpoint>& ep) HV_EXCLUDES(mu_);
  void SetSilentDisco(bool on) HV_EXCLUDES(mu_);
  // A user ping of `size` payload bytes to the peer; cb runs once with the
  // first pong or an error, never when no pong comes.
  void Ping(const key::NodePublic& peer, int size, std::function<void(const ipnstate::PingResult&)> cb)
      HV_EXCLUDES(mu_);
  const DiscoMetrics& disco_metrics() const { return disco_metrics_; }
  // The socket's clock, and monotonic and wall time read from it.
  std::shared_ptr<qvtime::Clock> clock() const { return clock_; }
  mono::Time MonoNow() const;
  Time WallNow() const { return clock_->Now(); }

  // ---- disco key rotation and in-band advertisement (disco_key_rotation.cc) ----
  // Replaces the own disco key pair; every peer's shared key is made afresh
  // on its next message.
  void RotateDiscoKey() HV_EXCLUDES(mu_);
  // The peer `node` advertised disco key k inside the tunnel: k becomes the
  // key in use for it, unless another node already uses k.
  void HandleDiscoKeyAdvertisement(const corvcfg::NodeView& node, const key::DiscoPublic& k) HV_EXCLUDES(mu_);
  // The tunnel packet that advertises the own disco key to peer k; empty
  // when there is none to send.
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& k) HV_EXCLUDES(mu_);
  // PriorityMessageForPeer as the WireGuard device's hook, holding the
  // socket weakly: the device may outlive it.
  wireguard::PriorityMessageFunc PriorityMessageHook();

  // ---- relay connections, home region and relay map ----

  // Installs the relay map (none: relaying off). Regions whose definition
  // changed lose their connection; `rediscover` asks for a discovery run
  // that then chooses the home.
  void SetZUZUMap(std::shared_ptr<const corvcfg::ZUZUMap> m, bool rediscover = true) HV_EXCLUDES(mu_);
  // Queues one packet for peer k through region `region`'s connection,
  // opening it when absent. False without error when the region has no
  // queue (no map, no key, network down, unknown region); an error when the
  // socket closes or the queue stays full.
  Result<bool> SendToRelay(int region, const key::NodePublic& k, std::span<const uint8_t> b, bool is_disco)
      HV_EXCLUDES(mu_);
  // The region through which the peer was last heard, or 0.
  int FallbackZUZURegionForPeer(const key::NodePublic& k) const HV_EXCLUDES(mu_);
  // The number of open relay connections.
  int ZUZUs() const HV_EXCLUDES(mu_);
  // Closes every relay connection and reopens the home region's.
  Error DebugBreakZUZUConns() HV_EXCLUDES(mu_);
  // Closes (or, for the home, reopens) connections a rebind left without a
  // local address, outside `prefixes`, or unable to answer a ping.
  void MaybeCloseZUZUsOnRebind(std::span<const netip::Prefix> prefixes) HV_EXCLUDES(mu_);

  // The home region: chosen from a NAT report's preferred region (or a
  // stable fallback), kept while the coordination server is out of reach
  // unless forced. Returns the home, 0 when none could be set.
  int MaybeSetNearestZUZU(const netcheck::Report& report, bool force) HV_EXCLUDES(mu_);
  // Home-less mode: no home region, no periodic discovery.
  void SetHomeless(bool v) HV_EXCLUDES(mu_);
  int HomeZUZU() const HV_EXCLUDES(mu_);
  // Debug actions moving the home: to another region of the map; to the
  // non-home region with the lowest recent latency (returned); and making
  // the NAT prober name `region` (0 clears). The first two report the new
  // home in a NetInfo before it is installed.
  Error DebugPickNewZUZU() HV_EXCLUDES(mu_);
  Result<int> DebugFailoverZUZU() HV_EXCLUDES(mu_);
  void DebugForcePreferZUZU(int region) HV_EXCLUDES(mu_);

  const RelayMetrics& relay_metrics() const { return relay_metrics_; }

  // ---- own endpoint discovery ----

  // Asks for a discovery run; one requested during a run is coalesced into
  // one more run with the latest reason.
  void ReSTUN(std::string_view why) HV_EXCLUDES(mu_);
  // Receives every NetInfo that differs from the last in more than relay
  // latencies; the last one at once when there is one.
  void SetNetInfoCallback(std::function<void(const corvcfg::NetInfo&)> f) HV_EXCLUDES(mu_);
  // The next NetInfo is delivered even when unchanged.
  void ResetNetInfoLast() HV_EXCLUDES(mu_);
  void SetStaticEndpoints(std::vector<netip::AddrPort> eps) HV_EXCLUDES(mu_);
  // Rebinds both sockets to `port` (0: any) when it changed.
  void SetPreferredPort(uint16_t port) HV_EXCLUDES(mu_);
  // The endpoint list last reported, and when a run last accepted a list.
  std::vector<corvcfg::Endpoint> LastEndpoints() const HV_EXCLUDES(mu_);
  Time LastEndpointsTime() const HV_EXCLUDES(mu_);
  // Runs f once, in a task of its own, after the next accepted list.
  void OnEndpointRefreshed(const Endpoint* ep, std::function<void()> f) HV_EXCLUDES(mu_);
  netcheck::ReportPtr LastNetCheckReport() const HV_EXCLUDES(report_mu_);
  // The NAT checker; null with Options::NATProber. Fixed at construction.
  netcheck::Client* NetChecker() const { return net_checker_.get(); }
  // Test hook: whether a discovery run is active or a periodic one armed.
  bool EndpointUpdateActiveForTesting() const HV_EXCLUDES(mu_);
  bool PeriodicReSTUNArmedForTesting() const HV_EXCLUDES(mu_);

 private:
  friend class ConnBind;
  friend class Endpoint;
  friend class LazyEndpoint;
  explicit Conn(Options opts);

  // Binds both sockets (keep: try the current port after the preferred
  // one), tells the port mapper the port and re-applies path-MTU discovery.
  Error RebindSockets(bool keep) HV_EXCLUDES(mu_);
  // The binding half of RebindSockets; takes no lock of the socket.
  Error BindSockets(bool keep);
  // Every peer's paths are probed afresh: the local network changed.
  void ResetEndpointStates() HV_EXCLUDES(mu_);
  // ErrOnlyTCP443 while the node may use TCP port 443 only.
  Error RefuseUDPOnlyTCP443() const;
  // Binds one family's socket ("udp4" or "udp6") and announces its port.
  Error BindSocket(RebindingUDPConn& pc, std::string_view network, bool keep);
  // The send errors that call for fresh sockets, at most once per 5 s.
  void MaybeRebindOnError(const Error& err);
  // Sends a batch to one path; counts nothing.
  Error SendUDPBatch(const EpAddr& to, std::span<const std::span<const uint8_t>> bufs, size_t offset);
  // Counts a batch sent on `to` (packets and bytes after `offset`).
  void CountSent(const EpAddr& to, std::span<const std::span<const uint8_t>> bufs, size_t offset);
  // Reports tunnel traffic with the peer of mesh address `peer` over
  // `path` to the connection counter, when one is installed.
  void CountConnection(const netip::Addr& peer, const netip::AddrPort& path, uint64_t packets, uint64_t bytes,
                       bool received) const;
  // Makes the port mapper through the port-mapping feature's hook, unless
  // the options or a missing feature leave it out.
  void StartPortMapper();

  wireguard::ReceiveFunc ReceiveIP(bool v6);
  // receive, counted in the health tracker's statistics of `which` when
  // there is a tracker.
  wireguard::ReceiveFunc WithHealthStats(wireguard::ReceiveFunc receive, health::ReceiveFunc which);
  // The endpoint of the last sender seen, or, for a sender no peer had,
  // the lazy endpoint its datagrams share; that one is kept for one batch
  // only, as a peer may come to own the address.
  struct EndpointCache {
    EpAddr addr;
    int64_t gen = 0;
    std::shared_ptr<Endpoint> de;
    std::shared_ptr<wireguard::Endpoint> unknown;
  };
  // Routes one datagram of a receive batch into its slot; false when it is
  // not a WireGuard packet for the device.
  bool ReceiveIPOne(wireguard::RecvPacket& p, const netip::AddrPort& src, EndpointCache& cache, bool* geneve);
  // Called by a lazy endpoint once the device knows who sent through it.
  void LazyFromPeer(const EpAddr& src, const key::NodePublic& k) HV_EXCLUDES(mu_);
  void LazyInitiation(const EpAddr& src, const key::NodePublic& k) HV_EXCLUDES(mu_);
  // An inconsistency of the input: ends the process when crashing on
  // unexpected states is on, otherwise silent (the caller goes on).
  template <typename... Args>
  void DevPanicf(std::string_view format, const Args&... args) const {
    if (envknob::CrashOnUnexpected()) Fatal(Sprintf(format, args...));
  }
  // A debug line: written only while SetDebugLoggingEnabled is on.
  template <typename... Args>
  void DLogf(std::string_view format, const Args&... args) const {
    if (debug_logging_.load()) logf_(format, args...);
  }
  void UpsertPeerLocked(const corvcfg::NodeView& n, int ring_cap) HV_REQUIRES(mu_);
  void SetNetworkMapInternal(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers, bool cached)
      HV_EXCLUDES(mu_);
  // Applies the peer list of a full map; does nothing when it is unchanged.
  void UpdateNodesLocked(std::span<const corvcfg::NodeView> peers) HV_REQUIRES(mu_);

  const Options opts_;
  const logger::Logf logf_;
  std::shared_ptr<ConnBind> bind_;  // set once by New
  // Shared with the exported metrics, which may outlive the socket.
  const std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  // Whether New registered metrics_ with the aggregates; set once by New.
  bool metrics_registered_ = false;
  RebindingUDPConn pconn4_{AF_INET};
  RebindingUDPConn pconn6_{AF_INET6};
  std::atomic<uint32_t> port_{0};
  std::atomic<bool> peer_mtu_enabled_{false};
  syncs::AtomicValue<packet::CaptureCallback> capture_hook_;
  std::atomic<bool> network_up_{true};
  std::atomic<bool> have_private_key_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> debug_logging_{false};
  std::atomic<bool> only_tcp443_{false};
  syncs::AtomicValue<netlogfunc::ConnectionCounter> conn_counter_;
  // Made by New through the port-mapping feature's hook; may be absent.
  std::shared_ptr<portmappertype::Client> port_mapper_;
  RebindThrottle err_rebind_;
  std::atomic<uint64_t> next_fake_id_{1};
  // Receive functions end once this is closed.
  DoneChan donec_{0};

  mutable Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  PeerMap peer_map_ HV_GUARDED_BY(mu_);
  std::map<corvcfg::NodeID::rep, corvcfg::NodeView> peers_by_id_ HV_GUARDED_BY(mu_);

  // Disco exchange.
  void SetNodeKeyForDisco(const key::NodePublic& k) HV_EXCLUDES(node_key_mu_);
  key::NodePublic NodeKeyForDisco() const HV_EXCLUDES(node_key_mu_);
  std::shared_ptr<DiscoInfo> DiscoInfoForKnownPeerLocked(const key::DiscoPublic& k) HV_REQUIRES(mu_);
  bool KnownPeerDiscoKeyLocked(const key::DiscoPublic& k) const HV_REQUIRES(mu_);
  std::vector<std::shared_ptr<Endpoint>> EndpointsWithDiscoKeyLocked(const key::DiscoPublic& k) const
      HV_REQUIRES(mu_);
  // A pong owed to a ping, sent once mu_ is released.
  struct PongToSend {
    EpAddr dst;
    key::NodePublic dst_key;
    key::DiscoPublic dst_disco;
    disco::Pong pong;
  };
  std::optional<PongToSend> HandleDiscoMessageLocked(std::span<const uint8_t> msg, const EpAddr& src,
                                                     bool relay_handshake, const key::NodePublic& relay_node_key,
                                                     std::string_view via) HV_REQUIRES(mu_);
  std::optional<PongToSend> HandlePingLocked(const disco::Ping& m, const EpAddr& src, DiscoInfo& di,
                                             const key::NodePublic& relay_node_key) HV_REQUIRES(mu_);
  key::NodePublic UnambiguousNodeKeyOfPingLocked(const disco::Ping& m, const key::DiscoPublic& dk,
                                                 const key::NodePublic& relay_node_key) const HV_REQUIRES(mu_);
  void HandleCallMeMaybeLocked(const disco::Message& m, DiscoInfo& di, const EpAddr& src,
                               const key::NodePublic& relay_node_key) HV_REQUIRES(mu_);
  void EnqueueCallMeMaybeLocked(const netip::AddrPort& zuzu_addr, const std::shared_ptr<Endpoint>& ep)
      HV_REQUIRES(mu_);
  // Sends a sealed disco packet on UDP or to a relay region.
  Error SendDiscoAddr(const EpAddr& dst, const key::NodePublic& dst_key, std::span<const uint8_t> pkt);
  // The ICMP pinger for WireGuard-only peers, made on first use.
  ping::Pinger* GetPinger() HV_EXCLUDES(pinger_mu_);
  // Whether a call-me-maybe (or -via) of the peer may be handled now; logs
  // the first refusal.
  bool AllowCallMeMaybeLocked(DiscoInfo& di, const char* name) HV_REQUIRES(mu_);
  // Queues fn for the disco sender, which runs it holding the socket (not
  // at all once the socket is gone); false, logged, when the queue is full.
  // `what` names the job in that log line.
  bool QueueDisco(std::string_view what, std::function<void(const std::shared_ptr<Conn>&)> fn);

  DiscoAtomic disco_atomic_;
  DiscoSender disco_sender_{kDiscoSendQueueDepth};
  std::atomic<int64_t> last_disco_drop_log_ns_{0};
  std::atomic<bool> logged_call_me_maybe_excess_{false};
  std::atomic<bool> logged_call_me_maybe_limit_{false};
  DiscoMetrics disco_metrics_;
  std::atomic<bool> silent_disco_on_{false};
  mutable Mutex node_key_mu_;
  key::NodePublic node_key_ HV_GUARDED_BY(node_key_mu_);
  std::map<key::DiscoPublic, std::shared_ptr<DiscoInfo>> disco_info_ HV_GUARDED_BY(mu_);
  Mutex pinger_mu_;
  std::unique_ptr<ping::Pinger> pinger_ HV_GUARDED_BY(pinger_mu_);

  // Network-map application: the self node, the packet filter, and when the
  // socket was made or last saw a map without a self node.
  corvcfg::NodeView self_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filt_ HV_GUARDED_BY(mu_);
  // The peer-relay client: off unless the self node allows it.
  bool relay_client_enabled_ HV_GUARDED_BY(mu_) = false;
  mono::Time initialized_at_ HV_GUARDED_BY(mu_) = mono::Time::Now();
  std::atomic<bool> using_cached_netmap_{false};

  // The bus client "magicsock.Conn" and its publishers; set once by New.
  std::shared_ptr<eventbus::Client> event_client_;
  std::shared_ptr<eventbus::Publisher<router::PortUpdate>> port_update_pub_;

  // ---- relay connections, home region and relay map ----
  friend class ZuzuAddrFamSelector;
  Chan<ZuzuWriteRequest> ZuzuWriteChanForRegion(int region, const key::NodePublic& peer) HV_EXCLUDES(mu_);
  // Opens the region's connection from a task of its own (it takes mu_
  // there), so callers may hold mu_.
  void GoZuzuConnect(int region);
  void RunZuzuReader(Context ctx, int region, std::shared_ptr<zuzuhttp::Client> dc,
                     std::shared_ptr<ZuzuGeneration> gen, DoneChan gate, uint64_t id);
  void RunZuzuWriter(Context ctx, std::shared_ptr<zuzuhttp::Client> dc, Chan<ZuzuWriteRequest> ch,
                     std::shared_ptr<ZuzuGeneration> gen, DoneChan gate);
  // Runs fn on a task Close waits for; nothing once Close has begun. fn may
  // touch the socket: it runs before Close returns.
  void GoRelayTask(std::string name, std::function<void()> fn);
  // Refuses new relay tasks and waits for those running.
  void WaitRelayTasks();
  // One relayed packet into slot p: its length, 0 when not for the device.
  size_t ProcessZUZUReadResult(const ZuzuReadResult& rr, wireguard::RecvPacket& p);
  // Records that a peer of the map was heard through `region`; false, and
  // nothing recorded, for other senders or with the table full.
  bool AddZuzuPeerRoute(const key::NodePublic& peer, int region, const std::shared_ptr<zuzuhttp::Client>& dc)
      HV_EXCLUDES(mu_);
  void RemoveZuzuPeerRoute(const key::NodePublic& peer, int region, const std::shared_ptr<zuzuhttp::Client>& dc)
      HV_EXCLUDES(mu_);
  void SetPeerLastZuzuLocked(const key::NodePublic& peer, int region, int their_home) HV_REQUIRES(mu_);
  // Drops the relay route and last region of a peer that left the map.
  void ForgetPeerRelayStateLocked(const key::NodePublic& peer) HV_REQUIRES(mu_);
  // Asks for a discovery run once the first peers arrive.
  void MaybeReSTUNForFirstPeersLocked(bool had_peers) HV_REQUIRES(mu_);
  void CloseZuzuLocked(int region, std::string_view why) HV_REQUIRES(mu_);
  void CloseAllZuzuLocked(std::string_view why) HV_REQUIRES(mu_);
  void CloseOrReconnectZUZULocked(int region, std::string_view why) HV_REQUIRES(mu_);
  void ScheduleCleanStaleZuzuLocked() HV_REQUIRES(mu_);
  void CleanStaleZuzu() HV_EXCLUDES(mu_);
  void LogActiveZuzuLocked() HV_REQUIRES(mu_);
  void SetNumZuzuConnsLocked() HV_REQUIRES(mu_);
  bool NetworkDown() const;
  bool PreferIPv6ForRelay() const;
  std::shared_ptr<const corvcfg::ZUZUMap> PublishedZUZUMap() const HV_EXCLUDES(zuzu_map_mu_);
  bool SetNearestZUZU(int region) HV_EXCLUDES(mu_);
  int PickZUZUFallbackLocked() HV_REQUIRES(mu_);
  // Installs `region` as home in a task and reports it in a NetInfo; an
  // error once the socket is closed.
  Error DebugMoveHomeLocked(int region) HV_REQUIRES(mu_);

  const std::shared_ptr<qvtime::Clock> clock_;
  Context relay_ctx_;  // ends at Close
  CancelFunc cancel_relay_ctx_;
  // Every relay task; Close closes it and waits. Shared with the tasks, as
  // the socket may end inside one (see GoRelayTask).
  const std::shared_ptr<WaitGroup> relay_tasks_ = std::make_shared<WaitGroup>();
  RelayMetrics relay_metrics_;
  Chan<ZuzuReadResult> zuzu_recv_ch_{1};
  std::atomic<uint64_t> next_zuzu_id_{1};
  std::atomic<int64_t> last_drop_log_ns_{0};
  std::shared_ptr<eventbus::Publisher<HomeZUZUChanged>> home_changed_pub_;  // set once by New
  std::shared_ptr<const zuzuhttp::AddressFamilySelector> addr_fam_sel_;
  mutable Mutex zuzu_map_mu_;  // the map as the relay clients read it, without mu_
  std::shared_ptr<const corvcfg::ZUZUMap> zuzu_map_atomic_ HV_GUARDED_BY(zuzu_map_mu_);

  std::shared_ptr<const corvcfg::ZUZUMap> zuzu_map_ HV_GUARDED_BY(mu_);
  int my_zuzu_ HV_GUARDED_BY(mu_) = 0;
  bool homeless_ HV_GUARDED_BY(mu_) = false;
  key::NodePrivate private_key_ HV_GUARDED_BY(mu_);
  bool ever_had_key_ HV_GUARDED_BY(mu_) = false;
  std::map<int, ActiveZuzu> active_zuzu_ HV_GUARDED_BY(mu_);
  std::map<int, std::shared_ptr<ZuzuGeneration>> prev_zuzu_ HV_GUARDED_BY(mu_);
  std::map<key::NodePublic, ZuzuRoute, NodeKeyLess> zuzu_route_ HV_GUARDED_BY(mu_);
  std::map<key::NodePublic, int, NodeKeyLess> peer_last_zuzu_ HV_GUARDED_BY(mu_);
  bool zuzu_started_made_ HV_GUARDED_BY(mu_) = false;
  DoneChan zuzu_started_{0};
  std::shared_ptr<qvtime::TimerController> zuzu_cleanup_timer_ HV_GUARDED_BY(mu_);
  bool zuzu_cleanup_timer_armed_ HV_GUARDED_BY(mu_) = false;

  // ---- own endpoint discovery ----
  // ReSTUN with mu_ held.
  void ReSTUNLocked(std::string_view why) HV_REQUIRES(mu_);
  void UpdateEndpoints(std::string why) HV_EXCLUDES(mu_);
  Result<std::vector<corvcfg::Endpoint>> DetermineEndpoints(const Context& ctx) HV_EXCLUDES(mu_);
  Result<netcheck::ReportPtr> UpdateNetInfo(const Context& ctx) HV_EXCLUDES(mu_);
  Result<netcheck::ReportPtr> GetReport(const Context& ctx, const netcheck::MapPtr& m);
  bool SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) HV_EXCLUDES(mu_);
  void CallNetInfoCallback(const corvcfg::NetInfo& ni) HV_EXCLUDES(mu_);
  void CallNetInfoCallbackLocked(const corvcfg::NetInfo& ni) HV_REQUIRES(mu_);
  // A port mapping came after the last NetInfo: it is delivered again with
  // HavePortMap set.
  void SetNetInfoHavePortMap() HV_EXCLUDES(mu_);
  bool ShouldDoPeriodicReSTUNLocked() HV_REQUIRES(mu_);
  void StopPeriodicReSTUNTimerLocked() HV_REQUIRES(mu_);

  EndpointTracker endpoint_tracker_;
  std::unique_ptr<netcheck::Client> net_checker_;  // without Options::NATProber
  std::atomic<bool> no_v4_{false}, no_v6_{false}, no_v4_send_{false};
  mutable Mutex report_mu_;
  netcheck::ReportPtr last_net_check_report_ HV_GUARDED_BY(report_mu_);
  bool endpoints_update_active_ HV_GUARDED_BY(mu_) = false;
  std::string want_endpoints_update_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> periodic_restun_timer_ HV_GUARDED_BY(mu_);
  std::vector<corvcfg::Endpoint> last_endpoints_ HV_GUARDED_BY(mu_);
  Time last_endpoints_time_ HV_GUARDED_BY(mu_);
  std::map<const Endpoint*, std::function<void()>> on_endpoint_refreshed_ HV_GUARDED_BY(mu_);
  std::vector<netip::AddrPort> static_endpoints_ HV_GUARDED_BY(mu_);
  std::function<void(const corvcfg::NetInfo&)> net_info_func_ HV_GUARDED_BY(mu_);
  std::optional<corvcfg::NetInfo> net_info_last_ HV_GUARDED_BY(mu_);

  // The owner's gauge of the home region; set once by New, only with a
  // metrics registry.
  std::shared_ptr<usermetric::Gauge> home_zuzu_gauge_;

  // ---- peer relays (conn_peer_relay.cc) ----
  void StartPeerRelays();  // by New
  key::NodePublic RelayHostNodeKey() const override { return NodeKeyForDisco(); }
  key::DiscoPublic RelayHostDiscoPublic() const override { return DiscoPublicKey(); }
  key::DiscoShared RelayHostDiscoShared(const key::DiscoPublic& peer) const override;
  void RelayHostSendDisco(const EpAddr& dst, const key::NodePublic& dst_key, const key::DiscoPublic& dst_disco,
                          const disco::Message& m) override;
  void RelayHostSendAllocRequest(const EpAddr& dst, const key::NodePublic& dst_key,
                                 const key::DiscoPublic& dst_disco,
                                 const disco::AllocateUDPRelayEndpointRequest& m) override;
  bool RelayHostDebug() const override;
  // Hands the manager the relay servers of the map and filter in force.
  void UpdateRelayServersSetLocked() HV_REQUIRES(mu_);
  // A peer joined or changed: it is a relay server now, or no longer.
  void UpsertRelayServerLocked(const corvcfg::NodeView& n) HV_REQUIRES(mu_);
  // A message a relay server sent with the Geneve control bit.
  void HandleRelayHandshakeMessageLocked(std::span<const uint8_t> msg, const EpAddr& src, const DiscoInfo& di)
      HV_REQUIRES(mu_);
  // An allocation request or response over a relay.
  void HandleAllocMessageLocked(const disco::Message& m, const DiscoInfo& di, const EpAddr& src,
                                const key::NodePublic& relay_node_key) HV_REQUIRES(mu_);
  void OnUDPRelayAllocResp(const UDPRelayAllocResp& r) HV_EXCLUDES(mu_);
  std::shared_ptr<RelayManager> relay_manager_;  // set once by New
  std::shared_ptr<eventbus::Publisher<UDPRelayAllocReq>> alloc_req_pub_;  // set once by New

  // ---- debug page (debug_page.cc) ----
 public:
  // Writes the socket's state as an HTML page; the request is not looked at.
  void ServeHTTPDebug(httpapi::ResponseWriter& w, const httpapi::Request& r) HV_EXCLUDES(mu_);

 private:
  std::string DebugPageHTML() HV_EXCLUDES(mu_);

  // ---- lifetime probing (lifetime_probe.cc) ----
 public:
  // Switches lifetime probing of idle UDP paths on every endpoint.
  void SetProbeUDPLifetime(bool on) HV_EXCLUDES(mu_);

 private:
  std::atomic<bool> probe_udp_lifetime_on_{false};
};

// The magic socket as WireGuard's binding: Open hands out the IPv4, IPv6
// and relay receive functions.
class ConnBind final : public wireguard::Bind {
 public:
  explicit ConnBind(std::weak_ptr<Conn> c) : c_(std::move(c)) {}
  Result<wireguard::BindOpened> Open(uint16_t port) override HV_EXCLUDES(mu_);
  Error Close() override HV_EXCLUDES(mu_);
  Error Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint& ep, size_t offset) override;
  Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view s) override;
  size_t BatchSize() override { return 128; }
  bool IsClosed() const HV_EXCLUDES(mu_);

 private:
  Result<size_t> ReceiveRelay(std::span<wireguard::RecvPacket> pkts) HV_EXCLUDES(mu_);

  const std::weak_ptr<Conn> c_;  // the device may hold the binding longer
  mutable Mutex mu_;
  DoneChan close_ch_ HV_GUARDED_BY(mu_);  // closed by Close; new at each Open
  bool closed_ HV_GUARDED_BY(mu_) = true;
  bool sockets_closed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace halvern::magicsock
