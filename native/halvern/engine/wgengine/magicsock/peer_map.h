// File: wgengine/magicsock/peer_map.h
//
// The magic socket's index of peer endpoints: by node key, by node ID, by
// the paths datagrams arrive on and by disco key. Guarded by the socket's
// mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "corvcfg/ids.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/ep_addr.h"

namespace halvern::magicsock {

struct NodeKeyLess {
  bool operator()(const key::NodePublic& a, const key::NodePublic& b) const { return a.Less(b); }
};

class PeerMap {
 public:
  size_t NodeCount() const { return by_node_key_.size(); }
  std::shared_ptr<Endpoint> EndpointForNodeKey(const key::NodePublic& k) const;
  std::shared_ptr<Endpoint> EndpointForNodeID(corvcfg::NodeID id) const;
  std::shared_ptr<Endpoint> EndpointForEpAddr(const EpAddr& a) const;
  // Indexes ep (new or updated) under its key and ID, its paths and the
  // disco keys of its record now; call it again after each change of them.
  void UpsertEndpoint(const std::shared_ptr<Endpoint>& ep);
  // Records that datagrams from `a` come from node key k: a path moves from
  // any other owner to k.
  void SetNodeKeyForEpAddr(const EpAddr& a, const key::NodePublic& k);
  void DeleteEndpoint(const std::shared_ptr<Endpoint>& ep);
  void ForEachEndpoint(const std::function<void(const std::shared_ptr<Endpoint>&)>& f) const;
  // Every path with the node key it leads to.
  void ForEachEpAddr(const std::function<void(const EpAddr&, const key::NodePublic&)>& f) const;

  // Lookups by disco key, the server-given or the in-band one; the zero key
  // is never known.
  bool KnownPeerDiscoKey(const key::DiscoPublic& k) const { return nodes_of_disco_.count(k) != 0; }
  std::vector<std::shared_ptr<Endpoint>> EndpointsWithDiscoKey(const key::DiscoPublic& k) const;

 private:
  struct PeerInfo {
    std::shared_ptr<Endpoint> ep;
    std::set<EpAddr> ep_addrs;  // paths in by_ep_addr_ that lead here
  };
  std::map<key::NodePublic, PeerInfo, NodeKeyLess> by_node_key_;
  std::map<corvcfg::NodeID::rep, std::shared_ptr<Endpoint>> by_node_id_;
  std::map<EpAddr, key::NodePublic> by_ep_addr_;

  // The disco-key index: each node under the keys of its endpoint's record.
  // Lists node nk under exactly `keys`.
  void IndexDiscoKeys(const key::NodePublic& nk, std::set<key::DiscoPublic> keys);
  std::map<key::DiscoPublic, std::set<key::NodePublic, NodeKeyLess>> nodes_of_disco_;  // no empty set, no zero key
  std::map<key::NodePublic, std::set<key::DiscoPublic>, NodeKeyLess> disco_keys_of_node_;  // its inverse
};

}  // namespace halvern::magicsock
