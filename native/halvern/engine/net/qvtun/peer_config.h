// File: net/qvtun/peer_config.h
//
// The peer config table: which peers know this node under a masquerade
// address (SNAT toward them, DNAT from them) and which peers are jailed (their
// packets pass the jailed filter). Immutable once built; the wrapper swaps
// whole tables and every lookup accepts an absent one (null), which changes
// nothing and jails nobody.
#pragma once

#include <memory>
#include <string>

#include "net/netip/netip.h"
#include "net/packet/packet.h"
#include "net/routemanager/routemanager.h"

namespace halvern::qvtun {

using routemanager::PeerRoute;
// The route manager's outbound table: peer address prefix -> PeerRoute.
using PeerRouteTable = routemanager::OutboundTable;
using PeerRouteTablePtr = std::shared_ptr<const PeerRouteTable>;

struct PeerConfigTable {
  netip::Addr nativeAddr4;  // this node's own mesh addresses; may be invalid
  netip::Addr nativeAddr6;
  PeerRouteTablePtr byIP;  // never null
};

// "peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}"; "peerConfigTable(nil)".
std::string String(const PeerConfigTable* t);

bool OutboundPacketIsJailed(const PeerConfigTable* t, const packet::Parsed& p);
bool InboundPacketIsJailed(const PeerConfigTable* t, const packet::Parsed& p);
// The source to use toward dst: the masquerade address that peer expects when
// src is this node's own address of its family.
netip::Addr SelectSrcIP(const PeerConfigTable* t, const netip::Addr& src, const netip::Addr& dst);
// The destination to deliver locally: this node's own address when dst is the
// masquerade address src's peer uses.
netip::Addr MapDstIP(const PeerConfigTable* t, const netip::Addr& src, const netip::Addr& dst);
// Rewrite the packet's source or destination (with its checksums) as above.
void Snat(const PeerConfigTable* t, packet::Parsed* p);
void Dnat(const PeerConfigTable* t, packet::Parsed* p);

}  // namespace halvern::qvtun
