// File: platform/tcpip/netip_conv.h
//
// Conversions between the engine's netip values and the stack's addresses.
// An IPv4-mapped IPv6 address stays IPv6 both ways; the invalid address and
// the stack's "none" correspond.
#pragma once

#include "net/netip/netip.h"
#include "platform/tcpip/address.h"

namespace halvern::tcpip {

IpAddress FromNetip(const netip::Addr& a);
netip::Addr ToNetip(const IpAddress& a);
inline netip::AddrPort ToNetip(const IpAddress& a, uint16_t port) { return netip::AddrPort(ToNetip(a), port); }

}  // namespace halvern::tcpip
