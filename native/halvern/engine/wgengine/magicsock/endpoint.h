// File: wgengine/magicsock/endpoint.h
//
// A peer as the WireGuard device sees it: the endpoint every tunnel packet
// to that peer goes through, which picks the path, and the record of which
// paths are known and trusted.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "ipn/ipnstate/ipnstate.h"
#include "qvtime/mono/mono.h"
#include "platform/wireguard/bind.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "disco/disco.h"
#include "qvtime/clock.h"
#include "wgengine/magicsock/disco_exchange.h"
#include "wgengine/magicsock/disco_keys.h"
#include "wgengine/magicsock/ep_addr.h"
#include "wgengine/magicsock/lifetime_probe.h"
#include "wgengine/magicsock/relay_peer.h"
#include "wgengine/magicsock/ring_log.h"

namespace halvern::magicsock {

class Conn;

// A path with what is known of it.
struct AddrQuality {
  EpAddr addr;
  Duration latency{0};
  uint32_t wire_mtu = 0;
  key::DiscoPublic relay_server_disco;  // the peer relay's, when addr has a VNI
  friend bool operator==(const AddrQuality&, const AddrQuality&) = default;
};

// "path@latency+mtu".
std::string QualityString(const AddrQuality& q);

// Whether a is the better path than b: a sticks to b unless clearly better.
bool BetterAddr(const AddrQuality& a, const AddrQuality& b);

// How long a confirmed best address is used alone.
inline constexpr Duration kTrustUDPAddrDuration = Duration(6500 * kMillisecond.count());
// How long a WireGuard-only peer's chosen or heard-from address is trusted.
inline constexpr Duration kWireGuardOnlyTrust = kSecond;
inline constexpr Duration kWireGuardOnlyRecvTrust = 5 * kSecond;
// A peer sent to within this long counts as active.
inline constexpr Duration kSessionActiveTimeout = 45 * kSecond;
// Receive activity is noted at most this often.
inline constexpr Duration kRecvActivityInterval = 10 * kSecond;

class Endpoint final : public wireguard::Endpoint,
                       public RelayPeer,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  struct Init {
    corvcfg::NodeID node_id;
    key::NodePublic public_key;
    netip::Addr node_addr;  // first mesh address; zero when none
    bool wireguard_only = false;
    uint64_t fake_id = 0;  // unique per socket: fills the pseudo address
    int ring_cap = 2;      // change history capacity
  };
  Endpoint(std::weak_ptr<Conn> conn, Init init, logger::Logf logf);

  // WireGuard's view: the node key as text, a pseudo address unique to this
  // endpoint for cookies.
  std::string DstToString() const override { return public_key_hex_; }
  // "magicsock.endpoint{<node key short form>, <disco short text>}".
  std::string String() const;
  std::string DstToBytes() const override;
  netip::AddrPort DstAddrPort() const override { return fake_wg_addr_; }

  // Sends tunnel packets (each buffer from `offset` on) to the peer.
  Error Send(std::span<const std::span<const uint8_t>> bufs, size_t offset);

  // The paths a send at `now` uses: a UDP path, and for a WireGuard-only
  // peer whether its candidates are due for pings.
  struct SendPaths {
    EpAddr udp;
    bool wireguard_pings = false;
    netip::AddrPort zuzu;  // the home relay path while no UDP path is trusted
  };
  SendPaths AddrForSend(mono::Time now) HV_EXCLUDES(mu_);

  // A datagram from the peer arrived on `src`: whether the activity mark moved.
  bool NoteRecvActivity(const EpAddr& src, mono::Time now) HV_EXCLUDES(mu_);
  // When WireGuard last received from the peer (noted at most every
  // kRecvActivityInterval); zero: never.
  mono::Time LastRecvWG() const { return mono::Time(last_recv_wg_.load(std::memory_order_relaxed)); }
  // The network map's addresses of the peer, in order.
  void SetEndpoints(std::span<const netip::AddrPort> eps) HV_EXCLUDES(mu_);
  // Uses q alone until `trust_until`.
  void SetBestAddr(const AddrQuality& q, mono::Time trust_until) HV_EXCLUDES(mu_);
  AddrQuality BestAddr() const HV_EXCLUDES(mu_);
  // Whether the best path is used alone at `now`.
  bool BestAddrTrusted(mono::Time now) const HV_EXCLUDES(mu_);
  // The local network changed: the best path and what probing learned of
  // every candidate are forgotten.
  void NoteConnectivityChange() HV_EXCLUDES(mu_);
  // Forgets every path; cached lookups of this endpoint go stale.
  void StopAndReset() HV_EXCLUDES(mu_);

  int64_t generation() const { return num_stop_and_reset_.load(std::memory_order_acquire); }
  const key::NodePublic& public_key() const { return public_key_; }
  corvcfg::NodeID node_id() const { return node_id_; }
  netip::Addr node_addr() const { return node_addr_; }
  bool wireguard_only() const { return wireguard_only_; }
  std::vector<netip::AddrPort> Candidates() const HV_EXCLUDES(mu_);
  std::vector<EndpointChange> Changes() const { return debug_updates_.GetAll(); }
  // The server-given disco key of the network map; a change of the key in
  // use drops the trust in the best path.
  void SetControlDiscoKey(const key::DiscoPublic& k) HV_EXCLUDES(mu_);
  DiscoKeys& disco() { return disco_; }

  // ---- in-band disco key (disco_key_rotation.cc) ----
  // The key the peer advertised in band becomes the key in use; a change
  // drops the trust in the best path so paths are confirmed under it.
  // Whether the key record changed.
  bool SetQVMPDiscoKey(const key::DiscoPublic& k) HV_EXCLUDES(mu_);

  // ---- network-map facts ----
  // Applies the network map's view of the peer: key expiry, server-given
  // disco key, home relay region, endpoints and capability version.
  void UpdateFromNode(const corvcfg::NodeView& n) HV_EXCLUDES(mu_);
  // The peer's home relay region changed (a map delta); 0: none.
  void SetZUZUHome(corvcfg::ZUZURegionID region) HV_EXCLUDES(mu_);
  // The home relay region as a relay path; invalid when none is known.
  netip::AddrPort ZUZUAddr() const HV_EXCLUDES(mu_);
  bool expired() const HV_EXCLUDES(mu_);
  // Whether the peer can take part in peer relaying.
  bool relay_capable() const { return relay_capable_.load(); }

  // ---- status ----
  // Fills the peer's last outside-triggered send, whether that was within
  // the last 45 s, and the UDP path a send at `now` would take.
  void PopulatePeerStatus(ipnstate::PeerStatus* ps, mono::Time now) HV_EXCLUDES(mu_);

  // ---- disco probing (endpoint_disco.cc) ----
  // The next three are called with the socket's mutex held (it comes first).
  // A pong: whether its transaction ID was ours. *learned_src is set when
  // the pong's source now leads to this peer.
  // `initialized_at` is when the socket started, for the first-contact log.
  bool HandlePongConnLocked(const disco::Pong& m, const DiscoInfo& di, const EpAddr& src,
                            mono::Time initialized_at, bool* learned_src) HV_EXCLUDES(mu_);
  // A ping arrived on `ap`: whether it repeats the last ping from there.
  bool AddCandidateEndpoint(const netip::AddrPort& ap, const disco::TxID& tx) HV_EXCLUDES(mu_);
  // The peer's own endpoints, sent over a relay.
  void HandleCallMeMaybe(const disco::CallMeMaybe& m) HV_EXCLUDES(mu_);
  // Our call-me-maybe to the peer, tried at `attempt`, did not leave: the
  // next discovery round from a second after the attempt asks again.
  void NoteCallMeMaybeSendFailed(mono::Time attempt) HV_EXCLUDES(mu_);
  // A user ping of `size` payload bytes; cb runs at most once, on its own
  // task, with the first pong or at once with an error.
  void DiscoPing(ipnstate::PingResult res, int size, std::function<void(const ipnstate::PingResult&)> cb)
      HV_EXCLUDES(mu_);
  // Silent disco: no heartbeats.
  void SetHeartbeatDisabled(bool disabled) HV_EXCLUDES(mu_);
  std::string DiscoShort() const;
  // Test hooks: the outstanding pings, and the ping times of the candidates.
  struct SentPingInfo {
    EpAddr to;
    DiscoPingPurpose purpose;
    int size;
    disco::TxID tx;
  };
  std::vector<SentPingInfo> SentPingsForTesting() const HV_EXCLUDES(mu_);
  mono::Time LastPingForTesting(const netip::AddrPort& ap) const HV_EXCLUDES(mu_);
  void HeartbeatForTesting() HV_EXCLUDES(mu_);

 private:
  struct SentPing {
    EpAddr to;
    mono::Time at;
    std::shared_ptr<qvtime::TimerController> timer;
    DiscoPingPurpose purpose = DiscoPingPurpose::kDiscovery;
    int size = 0;
    std::shared_ptr<PingResultAndCallback> res_cb;
  };
  struct PongReply {
    Duration latency{0};
    mono::Time pong_at;
    netip::AddrPort from, pong_src;
  };
  // The paths of a send at `now`, with the pings or discovery it calls for.
  SendPaths PrepareSendLocked(mono::Time now) HV_REQUIRES(mu_);
  void HeartbeatLocked() HV_REQUIRES(mu_);
  // The heartbeat timer of arming number `seq` fired.
  void OnHeartbeatTimer(uint64_t seq) HV_EXCLUDES(mu_);
  void ArmHeartbeatLocked() HV_REQUIRES(mu_);
  void StopHeartbeatLocked() HV_REQUIRES(mu_);
  // The paths for a ping of `size` payload bytes: UDP, and relay.
  std::pair<EpAddr, netip::AddrPort> AddrForPingSizeLocked(mono::Time now, int size) HV_REQUIRES(mu_);
  void NoteTxActivityExtTriggerLocked(mono::Time now) HV_REQUIRES(mu_);
  bool WantFullPingLocked(mono::Time now) const HV_REQUIRES(mu_);
  void SendDiscoPingsLocked(mono::Time now, bool send_call_me_maybe) HV_REQUIRES(mu_);
  void StartDiscoPingLocked(const EpAddr& to, mono::Time now, DiscoPingPurpose purpose, int size,
                            std::shared_ptr<PingResultAndCallback> res_cb) HV_REQUIRES(mu_);
  void SendDiscoPing(const EpAddr& to, const key::DiscoPublic& disco_key, const disco::TxID& tx, int size,
                     int log_level) HV_EXCLUDES(mu_);
  void DiscoPingTimeout(const disco::TxID& tx) HV_EXCLUDES(mu_);
  void ForgetDiscoPing(const disco::TxID& tx) HV_EXCLUDES(mu_);
  void RemoveSentDiscoPingLocked(const disco::TxID& tx, PingOutcome outcome) HV_REQUIRES(mu_);
  void InvalidateDiscoPathLocked() HV_REQUIRES(mu_);
  void DeleteEndpointLocked(std::string_view reason, const netip::AddrPort& ap) HV_REQUIRES(mu_);
  void SendWireGuardOnlyPingsLocked(mono::Time now) HV_REQUIRES(mu_);
  void SendWireGuardOnlyPing(const netip::AddrPort& ap, mono::Time now) HV_EXCLUDES(mu_);
  std::shared_ptr<qvtime::Clock> clock() const;
  mono::Time MonoNow() const;
  Time WallNow() const;
  // Whether the socket's debug lines are on.
  bool DebugLogging() const;
  template <typename... Args>
  void DLogf(std::string_view format, const Args&... args) const {
    if (DebugLogging()) logf_(format, args...);
  }

  SendPaths AddrForSendLocked(mono::Time now) HV_REQUIRES(mu_);
  EpAddr AddrForWireGuardSendLocked(mono::Time now, bool* ping) HV_REQUIRES(mu_);

  const std::weak_ptr<Conn> conn_;
  const corvcfg::NodeID node_id_;
  const key::NodePublic public_key_;
  const std::string public_key_hex_;
  const netip::AddrPort fake_wg_addr_;
  const netip::Addr node_addr_;
  const bool wireguard_only_;
  std::atomic<int64_t> last_recv_wg_{0};  // mono ns
  std::atomic<int64_t> num_stop_and_reset_{0};
  RingLog debug_updates_;
  DiscoKeys disco_;

  mutable Mutex mu_;
  AddrQuality best_addr_ HV_GUARDED_BY(mu_);
  mono::Time trust_best_addr_until_ HV_GUARDED_BY(mu_);
  struct Candidate {
    int index = -1;  // position in the network map's list
    mono::Time last_ping;
    // From here on: what disco probing learned of the address.
    Time last_got_ping;  // zero unless learned from the peer's pings
    disco::TxID last_got_ping_tx{};
    Time call_me_maybe_time;
    std::vector<PongReply> recent_pongs;  // a ring of up to 64
    uint16_t recent_pong = 0;             // the newest
    // Zeroes what probing learned, keeping the list position and pings got.
    void Clear();
    bool ShouldDelete(Time now) const;
    void AddPongReply(const PongReply& r);
  };
  std::map<netip::AddrPort, Candidate> candidates_ HV_GUARDED_BY(mu_);

  // The last send from outside (tunnel traffic); zero when none.
  mono::Time last_send_ext_ HV_GUARDED_BY(mu_);

  // What the network map says of the peer.
  bool expired_ HV_GUARDED_BY(mu_) = false;
  netip::AddrPort zuzu_addr_ HV_GUARDED_BY(mu_);
  std::atomic<bool> relay_capable_{false};

  // Disco probing state.
  const logger::Logf logf_;
  std::shared_ptr<qvtime::TimerController> heartbeat_timer_ HV_GUARDED_BY(mu_);
  uint64_t heartbeat_seq_ HV_GUARDED_BY(mu_) = 0;  // a timer that fires stale finds another
  mono::Time last_send_any_ HV_GUARDED_BY(mu_);
  mono::Time last_full_ping_ HV_GUARDED_BY(mu_);
  mono::Time best_addr_at_ HV_GUARDED_BY(mu_);
  std::map<disco::TxID, SentPing> sent_ping_ HV_GUARDED_BY(mu_);
  std::set<netip::AddrPort> is_call_me_maybe_ep_ HV_GUARDED_BY(mu_);
  bool heartbeat_disabled_ HV_GUARDED_BY(mu_) = false;

  // From when a discovery round asks the peer to call us even with no
  // ping due; zero: at once.
  mono::Time next_call_me_maybe_ HV_GUARDED_BY(mu_);

  // Peer relays (endpoint_peer_relay.cc): the manager's view of this peer,
  // and when to ask it for paths through relay servers.
  key::NodePublic RelayPeerNodeKey() const override { return public_key_; }
  std::optional<key::DiscoPublic> RelayPeerDiscoKey() const override;
  netip::AddrPort RelayPeerZuzuAddr() const override { return ZUZUAddr(); }
  void UDPRelayEndpointReady(const AddrQuality& q) override HV_EXCLUDES(mu_);
  bool WantUDPRelayPathDiscoveryLocked(mono::Time now) const HV_REQUIRES(mu_);
  void DiscoverUDPRelayPathsLocked(mono::Time now) HV_REQUIRES(mu_);
  mono::Time last_udp_relay_path_discovery_ HV_GUARDED_BY(mu_);

  // ---- debug page (debug_page.cc) ----
 public:
  // Appends this peer's part of the debug page: nothing before any traffic.
  void AppendDebugHTML(std::string& out, mono::Time now, Time wall_now) const HV_EXCLUDES(mu_);

  // ---- lifetime probing of an idle UDP path (lifetime_probe.cc) ----
  // Installs the default probing configuration, or removes probing.
  void SetProbeUDPLifetimeOn(bool on) HV_EXCLUDES(mu_);
  void SetProbeUDPLifetimeConfigForTesting(const ProbeUDPLifetimeConfig& c) HV_EXCLUDES(mu_);
  // A datagram from the peer came in over UDP.
  void NoteRecvUDP(mono::Time now);

 private:
  // None removes probing; an invalid configuration is ignored.
  void SetProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* c) HV_REQUIRES(mu_);
  // The silence wanted before the next probe, and whether one is due.
  std::pair<Duration, bool> MaybeProbeUDPLifetimeLocked() HV_REQUIRES(mu_);
  void ScheduleHeartbeatForLifetimeLocked(Duration after, LifetimeProbeVia via) HV_REQUIRES(mu_);
  // The probe timer of number `seq` fired.
  void HeartbeatForLifetime(uint64_t seq) HV_EXCLUDES(mu_);
  // A lifetime probe ping left the outstanding table.
  void ProbeUDPLifetimeCliffDoneLocked(PingOutcome outcome, const disco::TxID& tx) HV_REQUIRES(mu_);
  // The heartbeat's part: every run stops a pending probe; an idle session
  // may schedule the next.
  void StopLifetimeProbeTimerLocked() HV_REQUIRES(mu_);
  void MaybeScheduleLifetimeProbeLocked(mono::Time now) HV_REQUIRES(mu_);
  void ResetLifetimeCycleLocked() HV_REQUIRES(mu_);
  // The later of the last UDP receive and the last send of any kind.
  mono::Time LastUDPTrafficLocked() const HV_REQUIRES(mu_);
  // Whether the best path is another than the one the cycle probes.
  bool LifetimeBestAddrMovedLocked() const HV_REQUIRES(mu_);

  std::atomic<int64_t> last_recv_udp_any_{0};  // mono ns
  std::unique_ptr<ProbeUDPLifetime> probe_udp_lifetime_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::magicsock
