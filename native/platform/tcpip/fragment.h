// File: platform/tcpip/fragment.h
//
// Splitting an outgoing IP packet that is larger than the link MTU into
// fragments (RFC 791 section 3.2; RFC 8200 section 4.5). Only packets the
// stack built itself are split: a fixed IPv4 header without options, or an
// IPv6 header followed directly by the upper-layer header.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

// The fragments of pkt for links of `mtu` bytes, or pkt itself when it fits.
// `id` is the fragment identification (16 bits used for IPv4).
std::vector<PacketBufferPtr> FragmentIp(const PacketBufferPtr& pkt, uint32_t mtu, uint32_t id);

}  // namespace halvern::tcpip
