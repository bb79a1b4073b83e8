// File: net/packet/checksum/checksum.h
//
// In-place address rewrites for the TUN wrapper's address translation. The
// IP header checksum and the transport checksums that cover the addresses
// (TCP, UDP, DCCP, ICMPv6, and GRE as below) are patched incrementally
// (RFC 1624) rather than recomputed:
//
//   packet::Parsed p;
//   p.Decode(pkt);
//   checksum::UpdateDstAddr(&p, netip::MustParseAddr("100.64.0.2"));
//
// The new address must be valid and of the packet's family; anything else is
// a programming error and aborts.
#pragma once

#include "net/netip/netip.h"
#include "net/packet/packet.h"

namespace halvern::checksum {

// Writes `src` as the packet's source address and patches the checksums;
// records the old source in q->CaptureMeta (DidSNAT, OriginalSrc) and keeps
// the port in q->Src.
void UpdateSrcAddr(packet::Parsed* q, const netip::Addr& src);
// The same for the destination (DidDNAT, OriginalDst).
void UpdateDstAddr(packet::Parsed* q, const netip::Addr& dst);

}  // namespace halvern::checksum
