/*
 * Keeps one endpoint per node key, with further indexes by node ID, path and disco key. Path and
 * disco lookups yield a node key first and then go through the node-key map, so they return no
 * endpoint once that node is gone. Upserts fill the indexes and deletion clears them; each node
 * also lists its own paths and disco keys, so deletion need not scan the other maps.
 */
#include "wgengine/magicsock/peer_map.h"

namespace halvern::magicsock {
namespace {

// The disco keys an endpoint is found by: both of its record's, none for a
// WireGuard-only peer.
std::set<key::DiscoPublic> DiscoKeysOf(Endpoint& ep) {
  std::set<key::DiscoPublic> keys;
  EndpointDiscoPtr d = ep.disco().Load();
  if (ep.wireguard_only() || !d) return keys;
  // If both fields hold the same key, the set lists it once.
  for (const key::DiscoPublic* k : {&d->control_key, &d->qvmp_key}) {
    if (!k->IsZero()) keys.insert(*k);
  }
  return keys;
}

}  // namespace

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
  // Creates the entry for a new key; for a known one it keeps ep_addrs, so paths already learnt
  // survive an update.
  PeerInfo& pi = by_node_key_[ep->public_key()];
  pi.ep = ep;
  by_node_id_[ep->node_id().value()] = ep;
  IndexDiscoKeys(ep->public_key(), DiscoKeysOf(*ep));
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
  // Both directions are written together, because DeleteEndpoint finds the paths to drop through
  // the owner's ep_addrs.
  by_ep_addr_[a] = k;
  it->second.ep_addrs.insert(a);
}

void PeerMap::DeleteEndpoint(const std::shared_ptr<Endpoint>& ep) {
  ep->StopAndReset();
  auto it = by_node_key_.find(ep->public_key());
  // Compares the endpoint itself, not just its key, so deleting a replaced endpoint leaves the one
  // now under that key indexed.
  if (it == by_node_key_.end() || it->second.ep != ep) return;
  for (const EpAddr& a : it->second.ep_addrs) by_ep_addr_.erase(a);
  IndexDiscoKeys(ep->public_key(), {});
  by_node_key_.erase(it);
  auto id = by_node_id_.find(ep->node_id().value());
  // The ID may already belong to a newer endpoint with another node key; its entry then stays.
  if (id != by_node_id_.end() && id->second == ep) by_node_id_.erase(id);
}

void PeerMap::ForEachEndpoint(const std::function<void(const std::shared_ptr<Endpoint>&)>& f) const {
  // f runs inside the iteration, so it must not delete the endpoint it is given: that would
  // invalidate the loop's iterator.
  for (const auto& [k, pi] : by_node_key_) f(pi.ep);
}

void PeerMap::ForEachEpAddr(const std::function<void(const EpAddr&, const key::NodePublic&)>& f) const {
  for (const auto& [a, k] : by_ep_addr_) f(a, k);
}

std::vector<std::shared_ptr<Endpoint>> PeerMap::EndpointsWithDiscoKey(const key::DiscoPublic& k) const {
  std::vector<std::shared_ptr<Endpoint>> out;
  auto it = nodes_of_disco_.find(k);
  if (it == nodes_of_disco_.end()) return out;
  for (const key::NodePublic& nk : it->second) {
    if (auto ep = EndpointForNodeKey(nk)) out.push_back(std::move(ep));
  }
  return out;
}

void PeerMap::IndexDiscoKeys(const key::NodePublic& nk, std::set<key::DiscoPublic> keys) {
  // Works by difference: going from {k1, q} to {k2, q}, the node leaves k1, stays under q and is
  // added to k2.
  std::set<key::DiscoPublic>& listed = disco_keys_of_node_[nk];
  for (const key::DiscoPublic& old : listed) {
    if (keys.count(old)) continue;
    auto it = nodes_of_disco_.find(old);
    if (it == nodes_of_disco_.end()) continue;
    it->second.erase(nk);
    // KnownPeerDiscoKey tests only whether an entry exists, so an empty set left behind would keep
    // a dead key known.
    if (it->second.empty()) nodes_of_disco_.erase(it);
  }
  for (const key::DiscoPublic& k : keys) nodes_of_disco_[k].insert(nk);
  if (keys.empty()) {
    // Also removes the empty entry that the lookup at the top creates for a node without keys. The
    // reference listed is dangling from here on.
    disco_keys_of_node_.erase(nk);
  } else {
    listed = std::move(keys);
  }
}

}  // namespace halvern::magicsock
