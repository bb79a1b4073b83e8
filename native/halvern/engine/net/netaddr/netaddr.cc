/*
 * Turns raw bytes and mapped addresses into plain netip values, keeping no state between calls.
 */
#include "net/netaddr/netaddr.h"

namespace halvern::netaddr {

netip::Addr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return netip::Addr::From4({a, b, c, d}); }

netip::AddrPort Unmap(const netip::AddrPort& ap) { return netip::AddrPort(ap.addr().Unmap(), ap.port()); }

std::optional<netip::Prefix> FromStdIPNet(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  bool ok = false;
  const netip::Addr addr = netip::Addr::FromSlice(ip, &ok);
  if (!ok) return std::nullopt;
  if (mask.size() != 4 && mask.size() != 16) return std::nullopt;
  int ones = 0;
  bool seen_zero = false;
  for (uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (byte >> bit & 1) {
        if (seen_zero) return std::nullopt;
        ++ones;
      } else {
        seen_zero = true;
      }
    }
  }
  return netip::Prefix(addr.Unmap(), ones);
}

}  // namespace halvern::netaddr
