// File: wgengine/magicsock/endpoint_peer_relay.cc
//
// A peer endpoint's side of peer relays: when to ask the relay manager for
// paths through relay servers, and whether to take a path it found.
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {

namespace {
constexpr Duration kUDPRelayDiscoveryMinInterval = 30 * kSecond;
constexpr Duration kUDPRelayDiscoveryTrustedInterval = 60 * kSecond;
}  // namespace

std::optional<key::DiscoPublic> Endpoint::RelayPeerDiscoKey() const {
  EndpointDiscoPtr d = disco_.Load();
  if (!d) return std::nullopt;
  return d->Key();
}

void Endpoint::UDPRelayEndpointReady(const AddrQuality& q) {
  MutexLock l(mu_);
  const mono::Time now = MonoNow();
  const bool trusted = !now.After(trust_best_addr_until_);
  // The same relay server may have moved the path with a new handshake.
  const bool same_server = best_addr_.addr.vni.IsSet() && best_addr_.relay_server_disco == q.relay_server_disco;
  if (trusted && !same_server && !BetterAddr(q, best_addr_)) return;
  logf_("magicsock: disco: node %v %v now using %v mtu=%v", public_key_.ShortString(), DiscoShort(), q.addr.String(),
        q.wire_mtu);
  best_addr_ = q;
  best_addr_at_ = now;
  trust_best_addr_until_ = now.Add(kTrustUDPAddrDuration);
}

bool Endpoint::WantUDPRelayPathDiscoveryLocked(mono::Time now) const {
  auto c = conn_.lock();
  if (!c || !c->relay_manager_->HasPeerRelayServers() || !relay_capable_.load()) return false;
  const bool trusted = !now.After(trust_best_addr_until_);
  const EpAddr& best = best_addr_.addr;
  if (trusted && best.IsValid() && !best.vni.IsSet() && !IsZuzuPath(best.ap)) return false;
  const bool never = last_udp_relay_path_discovery_.IsZero();
  if (!never && now.Sub(last_udp_relay_path_discovery_) < kUDPRelayDiscoveryMinInterval) return false;
  return !trusted || never || now.Sub(last_udp_relay_path_discovery_) >= kUDPRelayDiscoveryTrustedInterval;
}

void Endpoint::DiscoverUDPRelayPathsLocked(mono::Time now) {
  auto c = conn_.lock();
  if (!c) return;
  last_udp_relay_path_discovery_ = now;
  c->relay_manager_->StartUDPRelayPathDiscoveryFor(
      EndpointWithLastBest{shared_from_this(), best_addr_, !now.After(trust_best_addr_until_)});
}

}  // namespace halvern::magicsock
