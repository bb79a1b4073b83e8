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

#include <sys/uio.h>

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

// The most segments a run joins, so that its payloads fit one writev.
inline constexpr size_t kMaxGsoSegments = 64;
// The longest headers a joined packet starts with: IPv6, TCP with options.
inline constexpr size_t kMaxGsoHeaderSize = 40 + 60;

// How many packets from the front of `pkts` join into one write: 1 unless
// the first is a TCP segment with data that the following ones continue
// (same connection and headers, consecutive sequence numbers, none larger
// than the first, none after a shorter one or one with PSH, 64 KiB and
// kMaxGsoSegments in all). A packet the kernel is to cut (gso_size) is
// already such a write and joins no other.
size_t GsoRunLength(std::span<const PacketBufferPtr> pkts);

// The joined packet of a run, for one writev: `head` holds the virtio-net
// header and the packet's IP and TCP headers, and `iov` points at head and
// then at each segment's payload where it lies, so no payload is copied.
// Points into itself: built in place, never copied.
struct GsoPacket {
  uint8_t head[kVnetHdrSize + kMaxGsoHeaderSize];
  iovec iov[1 + kMaxGsoSegments];
  int iovcnt = 0;
  size_t size = 0;  // bytes in all
};

// Builds the joined packet of `run` (a run of GsoRunLength() > 1 packets)
// in out; `run` must outlive the write.
void BuildGsoPacket(std::span<const PacketBufferPtr> run, GsoPacket* out);

// The virtio-net header for a packet written alone: one that asks the kernel
// to complete the TCP checksum of a checksum_partial packet, and to cut it
// into segments of its gso_size when it has one; all zero (the checksums are
// complete) otherwise.
VnetHdr SingleVnetHeader(const PacketBuffer& p);

}  // namespace halvern::tcpip
