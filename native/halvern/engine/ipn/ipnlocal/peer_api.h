// File: ipn/ipnlocal/peer_api.h
//
// Where a peer's peer API answers, as this node sees it.
#pragma once

#include <cstdint>
#include <string>

#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "types/netmap/netmap.h"

namespace halvern::ipnlocal {

// "http://<addr>:<port>" ("[addr]" for IPv6); empty for port 0 or an invalid
// address.
std::string peerAPIURL(const netip::Addr& ip, uint16_t port);

// The peer's peer API over IPv4 when this node has an IPv4 address and the
// peer announces "peerapi4", else over IPv6 likewise with "peerapi6"; empty
// otherwise, or without a map, a peer or its host information.
std::string peerAPIBase(const netmap::NetworkMap* nm, const corvcfg::NodeView& peer);

}  // namespace halvern::ipnlocal
