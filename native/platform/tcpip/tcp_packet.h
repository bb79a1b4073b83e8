// File: platform/tcpip/tcp_packet.h
//
// Building and parsing TCP segments inside IP packets.
#pragma once

#include <cstdint>
#include <span>

#include "platform/tcpip/address.h"
#include "platform/tcpip/ip.h"
#include "platform/tcpip/packet_buffer.h"
#include "platform/tcpip/tcp_segment.h"

namespace halvern::tcpip {

struct TcpFields {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  SeqNum seq;
  SeqNum ack;
  uint8_t flags = 0;
  uint16_t window = 0;
};

// pkt holds the segment's data (with at least 100 bytes of headroom); puts
// the TCP header with `options` and the IP header in front and fills both
// checksums. With `partial_checksum` (for a link with kCapTxChecksumOffload)
// the TCP checksum is left to the link: the field holds the pseudo-header's
// sum and pkt is marked checksum_partial.
void PushTcpHeaders(PacketBuffer& pkt, const TcpFields& f, std::span<const uint8_t> options, const IpAddress& src,
                    const IpAddress& dst, uint16_t ipv4_id, bool partial_checksum = false);

// Parses the transport bytes of ip as a TCP segment. Returns kNone, or why
// it was refused: kTooShort or kBadHeaderLength when malformed, kBadChecksum
// (checked unless `validated`).
IpDrop ParseTcpSegment(const IpPacket& ip, bool validated, TcpSegment* out);

}  // namespace halvern::tcpip
