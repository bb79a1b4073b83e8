// Full network maps, per-peer changes, the packet filter and the status.
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relay_conns.h"

namespace halvern::magicsock {
namespace {

// Self-node attributes that switch the peer-relay client off.
const corvcfg::nodecap::Cap kCapDisableRelayClient("disable-relay-client");
const corvcfg::nodecap::Cap kCapOnlyTCP443("only-tcp-443");

}  // namespace

void Conn::SetNetworkMap(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers) {
  SetNetworkMapInternal(self, peers, false);
}

void Conn::SetNetworkMapCached(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers) {
  SetNetworkMapInternal(self, peers, true);
}

void Conn::SetNetworkMapInternal(const corvcfg::NodeView& self, std::span<const corvcfg::NodeView> peers,
                                 bool cached) {
  MutexLock l(mu_);
  if (closed_) return;
  // Read before self_ is overwritten: the contact line below is logged only on the step from no
  // self node to a valid one.
  const bool had_self = self_.Valid();
  self_ = self;
  UpdateNodesLocked(peers);
  relay_client_enabled_ =
      self.Valid() && !self.HasCap(kCapDisableRelayClient) && !self.HasCap(kCapOnlyTCP443);
  if (relay_client_enabled_) {
    UpdateRelayServersSetLocked();
  } else {
    // Switched off, the manager gets an empty set, so servers from an earlier map do not stay in
    // it.
    relay_manager_->HandleRelayServersSet({});
  }
  using_cached_netmap_.store(cached);
  const mono::Time now = mono::Time::Now();
  // Restarts the clock that the next valid self node is measured against.
  if (!self.Valid()) initialized_at_ = now;
  if (self.Valid() && !had_self) {
    logf_("magicsock: new contact: control-netmap usec=%d cached=%v", now.Sub(initialized_at_).count() / 1000,
          cached);
  }
}

void Conn::UpsertPeer(const corvcfg::NodeView& n) {
  MutexLock l(mu_);
  if (closed_) return;
  // Rejected before any state changes, so a zero ID reaches neither peers_by_id_ nor the
  // endpoints.
  if (n->ID.IsZero()) {
    DevPanicf("UpsertPeer: node with zero ID");
    return;
  }
  // Taken before the insert, after which the map is never empty and the first peer could not be
  // told from later ones.
  const bool had_peers = !peers_by_id_.empty();
  auto [it, added] = peers_by_id_.try_emplace(n->ID.value(), n);
  if (!added) {
    // The relay state goes by node key, so it is dropped under the old key while the stored view
    // still has it.
    if (it->second->Key != n->Key) ForgetPeerRelayStateLocked(it->second->Key);
    it->second = n;
  }
  MaybeReSTUNForFirstPeersLocked(had_peers);
  UpsertPeerLocked(n, DebugRingBufferSize(int(peers_by_id_.size()), Knobs().ring_buffer_max_bytes()));
  if (relay_client_enabled_) UpsertRelayServerLocked(n);
}

void Conn::RemovePeer(corvcfg::NodeID id) {
  MutexLock l(mu_);
  if (closed_) return;
  auto it = peers_by_id_.find(id.value());
  if (it == peers_by_id_.end()) return;
  // Both relay calls read the key from the stored view, so they must come before the erase that
  // ends the iterator.
  ForgetPeerRelayStateLocked(it->second->Key);
  if (relay_client_enabled_) relay_manager_->HandleRelayServerRemove(it->second->Key);
  peers_by_id_.erase(it);
  if (auto ep = peer_map_.EndpointForNodeID(id)) peer_map_.DeleteEndpoint(ep);
}

void Conn::MaybeReSTUNForFirstPeersLocked(bool had_peers) {
  // Only the step from no peers to some, with a private key set, asks for a discovery run.
  if (had_peers || peers_by_id_.empty() || private_key_.IsZero()) return;
  // ReSTUN takes mu_, which the caller holds.
  GoRelayTask("non-zero-peers", [this] { ReSTUN("non-zero-peers"); });
}

// Applies the mutations in order. One for a node without an endpoint, or of a kind not handled
// here, is skipped without stopping the rest, and even an empty span clears the cached flag.
void Conn::UpdateNetmapDelta(std::span<const netmap::NodeMutation> muts) {
  MutexLock l(mu_);
  for (const netmap::NodeMutation& m : muts) {
    std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeID(m.NodeIDBeingMutated());
    if (!ep) continue;
    if (const auto* e = m.As<netmap::NodeMutationEndpoints>()) {
      std::vector<netip::AddrPort> eps;
      // A mutation without a list leaves eps empty, and the endpoint is then given that empty
      // list.
      if (e->Endpoints) eps.assign(e->Endpoints->begin(), e->Endpoints->end());
      ep->SetEndpoints(eps);
    } else if (const auto* h = m.As<netmap::NodeMutationZUZUHome>()) {
      ep->SetZUZUHome(h->ZUZURegion);
    }
  }
  using_cached_netmap_.store(false);
}

void Conn::SetFilter(std::shared_ptr<const filter::Filter> f) {
  MutexLock l(mu_);
  filt_ = std::move(f);
  // Which nodes count as relay servers depends on the filter's grants, so the set is worked out
  // again once filt_ holds the new filter.
  if (relay_client_enabled_) UpdateRelayServersSetLocked();
}

void Conn::UpdateStatus(ipnstate::StatusBuilder& sb) {
  MutexLock l(mu_);
  std::vector<std::string> addrs;
  addrs.reserve(last_endpoints_.size());
  for (const corvcfg::Endpoint& e : last_endpoints_) addrs.push_back(e.Addr.String());
  // Null without a relay map, in which case Relay is left as the builder has it.
  const corvcfg::ZUZURegion* home = zuzu_map_ ? FindRegion(*zuzu_map_, my_zuzu_) : nullptr;
  sb.MutateSelfStatus([&](ipnstate::PeerStatus* ss) {
    ss->Addrs = std::move(addrs);
    if (home) ss->Relay = home->RegionCode;
  });
  if (!sb.WantPeers) return;
  // One clock reading serves all peers, so their status is judged at the same moment.
  const mono::Time now = MonoNow();
  peer_map_.ForEachEndpoint([&](const std::shared_ptr<Endpoint>& ep) {
    ipnstate::PeerStatus ps;
    ps.InMagicSock = true;
    ep->PopulatePeerStatus(&ps, now);
    sb.AddPeer(ep->public_key(), &ps);
  });
}

}  // namespace halvern::magicsock
