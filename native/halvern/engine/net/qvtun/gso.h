// File: net/qvtun/gso.h
//
// Segmentation-offload options of packets the userspace stack hands the
// wrapper, converted to the TUN device's (virtio-net) terms. Our stack emits
// no offload packets yet, so only type none is converted; the others are an
// error rather than a packet sent uncut.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::qvtun {

struct StackGSO {
  enum Type : uint8_t { kNone = 0, kTCPv4 = 1, kTCPv6 = 2 };
  Type type = kNone;
  bool needs_csum = false;
  uint16_t csum_offset = 0;
  uint16_t mss = 0;
  uint16_t l3_hdr_len = 0;
  uint32_t max_size = 0;
};

struct TunGSO {
  uint8_t gso_type = 0;  // a kVirtioNetHdrGso* value
  uint16_t hdr_len = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  uint16_t gso_size = 0;
  bool needs_csum = false;
};

// The options a stack buffer carries: none, until our stack segments.
inline StackGSO StackGSOOf(const tcpip::PacketBuffer&) { return {}; }

Result<TunGSO> StackGSOToTunGSO(std::span<const uint8_t> pkt, const StackGSO& g);

}  // namespace halvern::qvtun
