// File: wgengine/magicsock/relay_candidates.h
//
// Which nodes of the network map may serve peer-relay endpoints to this
// node: those the packet filter grants the relay-target capability towards
// it, at a capability version that speaks the protocol.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "corvcfg/node.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/relay_manager.h"

namespace halvern::magicsock {

// The peer capability that makes its holder a relay server for the node it
// is granted towards.
const std::string& PeerCapabilityRelayTarget();

// Nodes at or below this capability version are never relay servers.
inline constexpr int kMaxCapVerWithoutPeerRelays = 120;

// Whether the filter grants `cap` from src to dst, comparing only the first
// single address of each family on either side.
bool NodeHasCap(const filter::Filter* f, const corvcfg::NodeView& src, const corvcfg::NodeView& dst,
                std::string_view cap);

// The node as a relay server for `self`; nullopt when it does not qualify.
std::optional<CandidatePeerRelay> RelayCandidate(const filter::Filter* f, const corvcfg::NodeView& n,
                                                 const corvcfg::NodeView& self);

// The relay servers among the peers and the self node, which qualifies
// whatever its capability version.
std::set<CandidatePeerRelay> RelayServersSet(const filter::Filter* f, const corvcfg::NodeView& self,
                                             std::span<const corvcfg::NodeView> peers);

}  // namespace halvern::magicsock
