// File: devnet/control/map_builder.h
//
// What a node's map says, built from a Snapshot: its own record, its
// peers', their users, DNS, the packet filter, the lock's state. Full maps
// copy each peer's record from JSON cached until what it shows changes, so
// a fan-out of full maps encodes each record once. Messages leave here
// framed for the map stream.
//
// Locks: frag_mu_ is a leaf; the poll table's lock is taken (to tell
// whether a node is online) with none of the builder's held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "devnet/control/node_view.h"
#include "devnet/control/poll_table.h"
#include "devnet/control/server_state.h"

namespace halvern::devcontrol {

// The framing of one map stream message: 4-byte little-endian length and
// one zstd frame of the JSON.
std::string FrameMapMessage(std::string_view json);

// Whether peers see the node in their maps.
bool Visible(const NodeRecord& n, Time now);

// Sets the map's packet filter to `rules`. An empty PacketFilter is left
// out on the wire, and a node would keep the rules it had; "*" set to null
// clears them.
void SetPacketFilter(corvcfg::MapResponse& r, std::vector<corvcfg::FilterRule> rules);

class MapBuilder {
 public:
  // Both must outlive the builder.
  MapBuilder(ServerState& state, PollTable& polls) : state_(state), opts_(state.opts()), polls_(polls) {}
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;

  // The record of n as its peers and n itself see it.
  corvcfg::Node NodeFor(const NodeRecord& n, const Snapshot& s);
  corvcfg::MapResponse FullMap(const NodeRecord& self, const Snapshot& s);
  // FullMap's JSON, the peers' records copied from their cached JSON.
  std::string FullMapJSON(const NodeRecord& self, const Snapshot& s) HV_EXCLUDES(frag_mu_);
  // What peers hear of n as a patch.
  corvcfg::PeerChange PatchFor(const NodeRecord& n);
  // Drops what is cached of a node that went.
  void Forget(corvcfg::NodeID id) HV_EXCLUDES(frag_mu_);

  // The message's JSON, compressed and framed; null when it cannot be
  // encoded.
  std::shared_ptr<const std::string> Encode(const corvcfg::MapResponse& msg);
  std::shared_ptr<const std::string> EncodeJSON(std::string_view json);

  // Messages encoded (JSON, compressed, framed) so far.
  uint64_t MessagesEncoded() const { return encoded_.load(std::memory_order_relaxed); }
  // Peer records encoded as JSON for full maps.
  uint64_t PeerRecordsEncoded() const { return peers_encoded_.load(std::memory_order_relaxed); }

 private:
  // The fields of a full map that follow the peers; `user_ids`: the users
  // of self and its peers.
  void FillMapTail(corvcfg::MapResponse& r, const NodeRecord& self, const Snapshot& s,
                   const std::set<int64_t>& user_ids);
  // NodeFor(n, s) as JSON, from the cache while its inputs are unchanged.
  std::shared_ptr<const std::string> PeerJSON(const std::shared_ptr<const NodeRecord>& n, const Snapshot& s)
      HV_EXCLUDES(frag_mu_);
  corvcfg::DNSConfig DNSConfigFor(const NodeRecord& self) const;

  ServerState& state_;
  const ServerOptions& opts_;
  PollTable& polls_;

  std::atomic<uint64_t> encoded_{0};
  std::atomic<uint64_t> peers_encoded_{0};

  // A peer record's JSON and what it was made from.
  struct PeerFragment {
    std::shared_ptr<const NodeRecord> rec;
    uint64_t policy_generation = 0;  // 0: none
    bool online = false;
    bool expired = false;
    std::optional<NodePolicy> policy;
    std::shared_ptr<const std::string> json;
  };
  Mutex frag_mu_;
  std::map<int64_t, PeerFragment> fragments_ HV_GUARDED_BY(frag_mu_);
};

}  // namespace halvern::devcontrol
