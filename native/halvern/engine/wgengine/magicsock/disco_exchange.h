// File: wgengine/magicsock/disco_exchange.h
//
// The socket's side of the disco protocol: its own disco key pair, the
// shared key kept per peer disco key, the counters of sent and received
// messages, and the constants that the endpoint's probing shares with it.
// Sealing, sending and dispatch are methods of Conn (disco_exchange.cc);
// what an endpoint does with pings, pongs and call-me-maybe is
// endpoint_disco.cc.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "disco/disco.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/netip/netip.h"
#include "qvtime/rate/rate.h"
#include "types/key/disco.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/ep_addr.h"
#include "wgengine/magicsock/metrics.h"

namespace halvern::magicsock {

// The relay's pseudo-address: a path whose address is this and whose port is
// a relay region ID runs through that region's relay server.
inline bool IsZuzuPath(const netip::AddrPort& ap) { return ap.addr() == corvcfg::ZuzuMagicIPAddr(); }
// The path's text for logs, a relay path as "zuzu-<region>".
std::string DiscoPathString(const EpAddr& a);

// The socket's own disco key pair; replaced whole, never changed in place.
struct DiscoKeyPair {
  key::DiscoPrivate priv;
  key::DiscoPublic pub;
  std::string short_;  // "d:" + 16 hex digits
};

class DiscoAtomic {
 public:
  std::shared_ptr<const DiscoKeyPair> Load() const HV_EXCLUDES(mu_);
  void Set(const key::DiscoPrivate& k) HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const DiscoKeyPair> pair_ HV_GUARDED_BY(mu_);
};

// One peer disco key as the socket knows it; guarded by the socket's mutex.
struct DiscoInfo {
  key::DiscoPublic disco_key;
  std::string disco_short;
  key::DiscoShared shared_key;  // of the own private key and disco_key
  EpAddr last_ping_from;
  Time last_ping_time;
  // Paces the peer's call-me-maybe messages; made with the first one.
  std::unique_ptr<rate::Limiter> call_me_maybe_limit;
};

// Log level of a disco send: 0 every send, 1 only with QV_DEBUG_DISCO.
inline constexpr int kDiscoLogAlways = 0;
inline constexpr int kDiscoLogVerbose = 1;

inline constexpr std::string_view kRxPathUDP = "UDP socket";
inline constexpr std::string_view kRxPathZuzu = "ZUZU";

// A sealed ping without padding.
inline constexpr int kDiscoPingHeaderLen = 124;
inline constexpr int kMaxDiscoPingSize = 65467;
// Own endpoints older than this are refreshed before a call-me-maybe.
inline constexpr Duration kEndpointsFreshEnoughDuration = 27 * kSecond;
// A ping from the last sender within this is most likely a heartbeat.
inline constexpr Duration kHeartbeatPingWindow = 5 * kSecond;
// A call-me-maybe (or -via) is read up to this many endpoints; the rest are
// ignored.
inline constexpr size_t kMaxCallMeMaybeEndpoints = 32;
// Call-me-maybe messages handled per peer: one a second, in bursts of up to
// five; the peer sends one at its ping pace.
inline constexpr double kCallMeMaybePerSecond = 1;
inline constexpr double kCallMeMaybeBurst = 5;

enum class DiscoPingPurpose { kDiscovery = 0, kHeartbeat = 1, kCLI = 2, kHeartbeatForUDPLifetime = 3 };
std::string PurposeString(DiscoPingPurpose p);

// The record of one user ping, shared by every ping sent for it: the first
// pong claims it.
struct PingResultAndCallback {
  std::atomic<bool> taken{false};
  ipnstate::PingResult res;
  std::function<void(const ipnstate::PingResult&)> cb;
  bool Reply() { return !taken.exchange(true); }
};

// The ping sizes that probe the wire MTUs 1280, 1360, 1400, 1500, 8000 and
// 9000 on one address family.
const std::vector<int>& MTUProbePingSizes(bool v6);
// The wire MTUs the path-MTU probes try, smallest first.
std::span<const uint32_t> WireMTUsToProbe();
// The wire length of a ping of `size` payload bytes on `to` (size 0: the
// safe wire MTU).
uint32_t PingSizeToPktLen(int size, const EpAddr& to);
// A user ping's result for a pong on `path`.
void PopulateCLIPingResponse(ipnstate::PingResult& res, Duration latency, const EpAddr& path);

struct DiscoMetrics {
  Counter send_zuzu, send_udp, sent_zuzu, sent_udp;
  Counter sent_ping, sent_pong, sent_callmemaybe, sent_callmemaybevia, sent_bind, sent_bind_answer,
      sent_alloc_request, sent_alloc_response;
  Counter sent_peer_mtu_probes, sent_peer_mtu_probe_bytes;
  Counter recv_bad_peer, recv_bad_key, recv_bad_parse, recv_zuzu, recv_udp;
  Counter recv_ping, recv_pong, recv_callmemaybe, recv_callmemaybevia, recv_callmemaybe_bad_node,
      recv_callmemaybevia_bad_node, recv_callmemaybe_bad_disco, recv_callmemaybevia_bad_disco;
  Counter recv_bind_challenge, recv_alloc_request, recv_alloc_response, recv_alloc_request_bad_disco,
      recv_alloc_response_bad_disco;
  Counter cached_peer_contact_zuzu, cached_peer_contact_direct;
  Counter max_peer_mtu_probed;  // a gauge
  // Pongs to MTU probes by wire length.
  Counter recv_mtu_probes_by_mtu[6];

  // A pong to an MTU probe of `pkt_len` bytes on the wire.
  void CountMTUProbePong(uint32_t pkt_len);
  std::vector<std::pair<std::string, const Counter*>> Named() const;
};

// Counts n events on this socket and in the process-wide client metrics.
void Bump(Counter& mine, clientmetric::Metric* process, int64_t n = 1);

// The first 6 bytes of a transaction ID, as logs show it.
std::string TxPrefix(const disco::TxID& tx);

}  // namespace halvern::magicsock
