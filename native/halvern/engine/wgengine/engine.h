// File: wgengine/engine.h
//
// `Engine`: the packet path as the local backend drives it. One
// implementation exists, built by `NewUserspaceEngine` (userspace.h): the
// TUN wrapper, our WireGuard device and the magic socket, with the router,
// the DNS manager and the network monitor around them.
//
// The WireGuard device never holds a full peer list. `Reconfig` gives it the
// node's key; each peer is configured on demand through the function given
// to `SetPeerConfigFunc`, and single peers are refreshed by `SyncDevicePeer`.
//
// Every method may be called from any task. Callbacks the engine is given
// (status, ping results, peer hooks) run without the engine's locks held.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "control/controlknobs/controlknobs.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/node.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "net/packet/packet.h"
#include "net/qvdial/qvdial.h"
#include "net/qvtun/peer_config.h"
#include "net/tlsconn/certificate.h"
#include "platform/wireguard/peer.h"
#include "platform/wireguard/tun.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace halvern::wgengine {

// "no changes made to Engine config": Reconfig found nothing to apply. The
// backend treats it as success.
const Error& ErrNoChanges();
// "engine closing; no status"
const Error& ErrEngineClosing();

// What the WireGuard side knows of the node and its peers.
struct Status {
  Time AsOf;
  std::vector<ipnstate::PeerStatusLite> Peers;  // the peers the device holds
  std::vector<corvcfg::Endpoint> LocalAddrs;    // as the magic socket last reported them
  int ZUZUs = 0;                                // open relay connections
};

// Called with a status or with an error, never with neither.
using StatusCallback = std::function<void(const Status*, const Error&)>;

// A peer's WireGuard session, value for value the backend's type.
enum class PeerWireGuardState : uint8_t { kNone = 0, kHandshake = 1, kEstablished = 2, kExpired = 3 };

// Which node owns an address.
struct PeerForIP {
  corvcfg::NodeView Node;
  bool IsSelf = false;   // the address is this node's own
  netip::Prefix Route;   // the prefix it matched
};

// Where the flow logger learns node identities; the engine only keeps it.
class NetLogSource {
 public:
  virtual ~NetLogSource() = default;
  virtual std::pair<std::string, std::string> NetLogIDs() = 0;
  // Whether exit traffic is logged as it is rather than anonymised.
  virtual bool NetLogExitFlows() { return false; }
  virtual std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr& ip) = 0;
  virtual corvcfg::NodeView SelfNode() = 0;
};

using PeerConfigFunc = std::function<std::optional<wgcfg::PeerConfig>(const key::NodePublic&)>;
using PeerForIPFunc = std::function<std::optional<PeerForIP>(const netip::Addr&)>;
using PeerByIPPacketFunc = std::function<std::optional<key::NodePublic>(const netip::Addr&)>;
using PeerSessionStateFunc = std::function<void(const key::NodePublic&, PeerWireGuardState)>;
using PeerPriorityMessageFunc = std::function<std::vector<uint8_t>(const key::NodePublic&)>;
// The device's text for a peer → the replacement, when one is known.
using WGPeerLookupFunc = std::function<std::optional<std::string>(std::string_view)>;

using PingCallback = std::function<void(const ipnstate::PingResult&)>;

// The ping kinds the engine sends.
inline constexpr std::string_view kPingICMP = "ICMP";
inline constexpr std::string_view kPingQVMP = "QVMP";
inline constexpr std::string_view kPingDisco = "disco";

class Engine {
 public:
  virtual ~Engine() = default;

  // Shuts the engine down once; later calls return at once. Never waits for
  // the calling task, so a callback of the engine may call it.
  virtual void Close() = 0;
  // Closed once Close has closed the parts.
  virtual DoneChan Done() const = 0;
  virtual std::shared_ptr<const filter::Filter> GetFilter() const = 0;
  virtual std::shared_ptr<const filter::Filter> GetJailedFilter() const = 0;
  virtual void InstallCaptureHook(packet::CaptureCallback cb) = 0;
  // Starts a handshake with the peer on the next packet sent to it.
  virtual void MarkDevicePeerForHandshake(const key::NodePublic& k) = 0;
  // The peer the device holds for k; none when it holds none.
  virtual std::shared_ptr<wireguard::Peer> PeerByKey(const key::NodePublic& k) const = 0;
  // Sends a ping of `type` (kPingICMP, kPingQVMP, kPingDisco) and calls cb at
  // most once with the result; an unknown type never calls it.
  virtual void Ping(const netip::Addr& ip, std::string_view type, int size, PingCallback cb) = 0;
  // Takes and releases each lock in turn (deadlock probes).
  virtual void ProbeLocks() = 0;
  // Applies what changed; ErrNoChanges when nothing did. Router and DNS
  // configurations must be given.
  virtual Error Reconfig(const wgcfg::Config& cfg, const router::Config* router_cfg, const dns::Config* dns_cfg) = 0;
  // Computes the status for the status callback; never waits for another
  // caller's computation.
  virtual void RequestStatus() = 0;
  // Applies empty configurations, then returns the status.
  virtual Result<Status> ResetAndStop() = 0;
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetJailedFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetNetLogSource(std::shared_ptr<NetLogSource> s) = 0;
  virtual void SetPeerByIPPacketFunc(PeerByIPPacketFunc fn) = 0;
  // fn must be given.
  virtual void SetPeerConfigFunc(PeerConfigFunc fn) = 0;
  virtual void SetPeerForIPFunc(PeerForIPFunc fn) = 0;
  virtual void SetPeerPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn) = 0;
  virtual void SetPeerRoutes(const netip::Addr& addr4, const netip::Addr& addr6, qvtun::PeerRouteTablePtr routes) = 0;
  virtual void SetPeerSessionStateFunc(PeerSessionStateFunc fn) = 0;
  virtual void SetSelfNode(corvcfg::NodeView self) = 0;
  virtual void SetStatusCallback(StatusCallback cb) = 0;
  virtual void SetWGPeerLookup(WGPeerLookupFunc fn) = 0;
  // Re-reads one peer's configuration and applies it to the device.
  virtual void SyncDevicePeer(const key::NodePublic& k) = 0;
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
};

// What the engine is built from. Absent parts get defaults (see
// NewUserspaceEngine).
struct Config {
  std::shared_ptr<wireguard::Tun> Tun;  // absent: a no-op TUN device
  bool IsTAP = false;
  std::shared_ptr<router::Router> Router;  // absent: the no-op router
  std::shared_ptr<dns::OSConfigurator> DNS;  // absent: the no-op configurator
  // Called after each successful DNS change.
  std::function<Error()> ReconfigureVPN;
  std::shared_ptr<netmon::Monitor> NetMon;  // absent: the engine owns one
  health::Tracker HealthTracker;  // may be absent
  std::shared_ptr<usermetric::Registry> Metrics;   // required
  std::shared_ptr<qvdial::Dialer> Dialer;          // absent: a new one
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;  // trusted by relay clients besides the system's
  std::string ZUZUAppName;
  // The coordination server's switches; absent: every one reads as off.
  std::shared_ptr<const controlknobs::Knobs> ControlKnobs;
  uint16_t ListenPort = 0;  // 0: any; the control knob RandomizeClientPort makes it 0
  bool RespondToPing = false;
  std::string BIRDSocket;  // must stay empty: no routing-daemon support
  // Receives each part the engine uses, for the system container.
  std::function<void(std::any)> SetSubsystem;
  std::optional<std::any> ExtraSubsystem;
  std::shared_ptr<eventbus::Bus> EventBus;
  // The magic socket's disco key; all zero: it makes its own.
  key::DiscoPrivate ForceDiscoKey;
  // Sees each packet from a relay (region, packet, source) before the magic
  // socket; true claims it.
  std::function<bool(int, std::span<const uint8_t>, const netip::AddrPort&)> OnZUZURecv;
  // Times pings; absent: the system clock.
  std::shared_ptr<qvtime::Clock> Clock;
};

}  // namespace halvern::wgengine
