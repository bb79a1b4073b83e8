// File: net/netaddr/netaddr.h
//
// Small conversions between raw OS network values and the address types.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "net/netip/netip.h"

namespace halvern::netaddr {

// The IPv4 address a.b.c.d.
netip::Addr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// The same port with the address unmapped.
netip::AddrPort Unmap(const netip::AddrPort& ap);

// A network given as raw address (4 or 16 bytes; a mapped address is
// unmapped) and raw mask (4 or 16 bytes, ones then zeros). nullopt for other
// sizes or a non-contiguous mask. A mask longer than the unmapped address
// gives an invalid prefix, which is still returned.
std::optional<netip::Prefix> FromStdIPNet(std::span<const uint8_t> ip, std::span<const uint8_t> mask);

}  // namespace halvern::netaddr
