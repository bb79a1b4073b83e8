#include "wgengine/magicsock/peer_map.h"

namespace halvern::magicsock {

std::shared_ptr<Endpoint> PeerMap::EndpointForNodeKey(const key::NodePublic& k) const {
  auto it = by_node_key_.find(k);
  return it == by_node_key_.end() ? nullptr : it->second.ep;
}

std::shared_ptr<Endpoint> PeerMap::EndpointForNodeID(corvcfg::NodeID id) const {
  auto it = by_node_id_.find(id.value());
  return it == by_node_id_.end() ? nullptr : it->second;
}

std::shared_ptr<Endpoint> PeerMap::EndpointForEpAddr(const EpAddr& a) const {
  auto it = by_ep_addr_.find(a);
  return it == by_ep_addr_.end() ? nullptr : EndpointForNodeKey(it->second);
}

void PeerMap::UpsertEndpoint(const std::shared_ptr<Endpoint>& ep) {
  PeerInfo& pi = by_node_key_[ep->public_key()];
  pi.ep = ep;
  by_node_id_[ep->node_id().value()] = ep;
  // A WireGuard-only peer speaks no disco: its configured addresses are the
  // paths its datagrams arrive on.
  if (ep->wireguard_only()) {
    for (const netip::AddrPort& ap : ep->Candidates()) SetNodeKeyForEpAddr(EpAddr{ap, {}}, ep->public_key());
  }
}

void PeerMap::SetNodeKeyForEpAddr(const EpAddr& a, const key::NodePublic& k) {
  auto old = by_ep_addr_.find(a);
  if (old != by_ep_addr_.end()) {
    if (auto it = by_node_key_.find(old->second); it != by_node_key_.end()) it->second.ep_addrs.erase(a);
  }
  auto it = by_node_key_.find(k);
  if (it == by_node_key_.end()) return;
  by_ep_addr_[a] = k;
  it->second.ep_addrs.insert(a);
}

void PeerMap::DeleteEndpoint(const std::shared_ptr<Endpoint>& ep) {
  ep->StopAndReset();
  auto it = by_node_key_.find(ep->public_key());
  if (it == by_node_key_.end() || it->second.ep != ep) return;
  for (const EpAddr& a : it->second.ep_addrs) by_ep_addr_.erase(a);
  by_node_key_.erase(it);
  auto id = by_node_id_.find(ep->node_id().value());
  if (id != by_node_id_.end() && id->second == ep) by_node_id_.erase(id);
}

void PeerMap::ForEachEndpoint(const std::function<void(const std::shared_ptr<Endpoint>&)>& f) const {
  for (const auto& [k, pi] : by_node_key_) f(pi.ep);
}

void PeerMap::ForEachEpAddr(const std::function<void(const EpAddr&, const key::NodePublic&)>& f) const {
  for (const auto& [a, k] : by_ep_addr_) f(a, k);
}

}  // namespace halvern::magicsock
