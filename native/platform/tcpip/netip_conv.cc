/*
 * Rebuilds each address from its raw bytes, 4 or 16 by family; an address of neither family
 * becomes a default-constructed one.
 */
#include "platform/tcpip/netip_conv.h"

namespace halvern::tcpip {

IpAddress FromNetip(const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    return IpAddress::V4(b.data());
  }
  if (a.Is6()) {
    const auto b = a.As16();
    return IpAddress::V6(b.data());
  }
  return IpAddress();
}

netip::Addr ToNetip(const IpAddress& a) {
  if (!a.IsValid()) return netip::Addr();
  return netip::Addr::FromSlice(a.bytes());
}

}  // namespace halvern::tcpip
