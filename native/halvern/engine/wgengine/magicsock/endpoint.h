// File: wgengine/magicsock/endpoint.h
//
// A peer as the WireGuard device sees it: the endpoint every tunnel packet
// to that peer goes through, which picks the path, and the record of which
// paths are known and trusted.
#pragma once

#include <atomic>
#include <map>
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
#include "wgengine/magicsock/disco_keys.h"
#include "wgengine/magicsock/ep_addr.h"
#include "wgengine/magicsock/ring_log.h"

namespace halvern::magicsock {

class Conn;

// A path with what is known of it.
struct AddrQuality {
  EpAddr addr;
  Duration latency{0};
  uint32_t wire_mtu = 0;
  friend bool operator==(const AddrQuality&, const AddrQuality&) = default;
};

// Whether a is the better path than b: a sticks to b unless clearly better.
bool BetterAddr(const AddrQuality& a, const AddrQuality& b);

// How long a confirmed best address is used alone.
inline constexpr Duration kTrustUDPAddrDuration = Duration(6500 * kMillisecond.count());
// How long a WireGuard-only peer's chosen or heard-from address is trusted.
inline constexpr Duration kWireGuardOnlyTrust = kSecond;
inline constexpr Duration kWireGuardOnlyRecvTrust = 5 * kSecond;
// Receive activity is noted at most this often.
inline constexpr Duration kRecvActivityInterval = 10 * kSecond;

class Endpoint final : public wireguard::Endpoint {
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
  std::string DstToBytes() const override;
  netip::AddrPort DstAddrPort() const override { return fake_wg_addr_; }

  // Sends tunnel packets (each buffer from `offset` on) to the peer.
  Error Send(std::span<const std::span<const uint8_t>> bufs, size_t offset);

  // The paths a send at `now` uses: a UDP path, and for a WireGuard-only
  // peer whether its candidates are due for pings.
  struct SendPaths {
    EpAddr udp;
    bool wireguard_pings = false;
  };
  SendPaths AddrForSend(mono::Time now) HV_EXCLUDES(mu_);

  // A datagram from the peer arrived on `src`: whether the activity mark moved.
  bool NoteRecvActivity(const EpAddr& src, mono::Time now) HV_EXCLUDES(mu_);
  // The network map's addresses of the peer, in order.
  void SetEndpoints(std::span<const netip::AddrPort> eps) HV_EXCLUDES(mu_);
  // Uses q alone until `trust_until`.
  void SetBestAddr(const AddrQuality& q, mono::Time trust_until) HV_EXCLUDES(mu_);
  AddrQuality BestAddr() const HV_EXCLUDES(mu_);
  // Whether the best path is used alone at `now`.
  bool BestAddrTrusted(mono::Time now) const HV_EXCLUDES(mu_);
  // The local network changed: no path is trusted any more.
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

 private:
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
  };
  std::map<netip::AddrPort, Candidate> candidates_ HV_GUARDED_BY(mu_);

  // The last send from outside (tunnel traffic); zero when none.
  mono::Time last_send_ext_ HV_GUARDED_BY(mu_);

  // What the network map says of the peer.
  bool expired_ HV_GUARDED_BY(mu_) = false;
  netip::AddrPort zuzu_addr_ HV_GUARDED_BY(mu_);
  std::atomic<bool> relay_capable_{false};
};

}  // namespace halvern::magicsock
