// File: net/portmapper/wire_util.h
//
// Big-endian field access for the NAT-PMP and PCP codecs. Callers check the
// length first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "net/netip/netip.h"

namespace halvern::portmapper {

inline uint16_t BE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
inline uint32_t BE32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void PutBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBE32(std::span<uint8_t> b, size_t at, uint32_t v) {
  PutBE16(b, at, static_cast<uint16_t>(v >> 16));
  PutBE16(b, at + 2, static_cast<uint16_t>(v));
}
// 16 bytes; IPv4 in its mapped form.
inline void PutAddr16(std::span<uint8_t> b, size_t at, const netip::Addr& a) {
  auto a16 = a.As16();
  for (size_t i = 0; i < 16; i++) b[at + i] = a16[i];
}
// 16 bytes; an IPv4-mapped address is read as IPv4.
inline netip::Addr Addr16(std::span<const uint8_t> b, size_t at) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 16; i++) a[i] = b[at + i];
  return netip::Addr::From16(a).Unmap();
}

}  // namespace halvern::portmapper
