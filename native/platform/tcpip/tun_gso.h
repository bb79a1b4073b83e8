// File: platform/tcpip/tun_gso.h
//
// Outgoing TCP segmentation offload for a TUN device opened with a
// virtio-net header. The stack hands its link a connection's segments in
// bursts; a run of consecutive segments of one connection that the kernel
// could have cut from one packet is written as that one packet with a GSO
// header. The kernel then takes it whole, as if its own device had coalesced
// it, so one write and one pass of the kernel's receive path carry what
// would otherwise take dozens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

// The header in front of every packet with IFF_VNET_HDR (struct
// virtio_net_hdr, host byte order).
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
inline constexpr size_t kVnetHdrSize = sizeof(VnetHdr);
static_assert(kVnetHdrSize == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
inline constexpr uint8_t kVnetGsoTcpV4 = 1, kVnetGsoTcpV6 = 4;

// How many packets from the front of `pkts` join into one write: 1 unless
// the first is a TCP segment with data that the following ones continue
// (same connection and headers, consecutive sequence numbers, none larger
// than the first, none after a shorter one or one with PSH, 64 KiB in all).
size_t GsoRunLength(std::span<const PacketBufferPtr> pkts);

// Writes the virtio-net header and the joined packet of `run` (a run of
// GsoRunLength() > 1 packets) to out, which has room for kVnetHdrSize +
// kMaxIPPacketSize bytes. Returns the bytes written.
size_t BuildGsoPacket(std::span<const PacketBufferPtr> run, uint8_t* out);

}  // namespace halvern::tcpip
