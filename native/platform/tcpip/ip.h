// File: platform/tcpip/ip.h
//
// IPv4 and IPv6 header parsing and building. Parsing checks every length
// before it reads a field and reports why a packet is refused; it does not
// copy: the result points into the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tcpip/address.h"
#include "platform/tcpip/packet_buffer.h"

namespace halvern::tcpip {

enum class IpDrop {
  kNone,
  kTooShort,
  kBadVersion,
  kBadHeaderLength,
  kBadTotalLength,
  kBadChecksum,
  kBadExtensionHeader,
};

// A parsed IP packet. For fragments, `fragment_*` are set and `payload` is
// the fragment's data.
struct IpPacket {
  uint16_t network_protocol = 0;  // kEtherTypeIPv4 or kEtherTypeIPv6
  IpAddress src;
  IpAddress dst;
  uint8_t protocol = 0;  // transport protocol (after IPv6 extension headers)
  uint8_t ttl = 0;
  std::span<const uint8_t> header;   // the IP header (IPv6: fixed header only)
  std::span<const uint8_t> payload;  // transport header and data
  bool is_fragment = false;
  uint32_t fragment_id = 0;
  uint32_t fragment_offset = 0;  // bytes
  bool more_fragments = false;
};

// Parses an IPv4 packet; `verify_checksum` false skips the header checksum.
IpDrop ParseIpv4(std::span<const uint8_t> b, bool verify_checksum, IpPacket* out);
// Parses an IPv6 packet, walking hop-by-hop, routing, destination-options and
// fragment headers.
IpDrop ParseIpv6(std::span<const uint8_t> b, IpPacket* out);

// The checksum pseudo-header sum (RFC 9293 section 3.1, RFC 8200 section 8.1)
// for a transport segment of `length` bytes.
uint16_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t length);

// Prepends an IPv4 or IPv6 header (chosen by the address family) in front of
// the transport bytes already in pkt. Sets pkt->network_protocol.
void PrependIpHeader(PacketBuffer& pkt, const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                     uint8_t ttl, uint16_t ipv4_id);

inline size_t IpHeaderSize(const IpAddress& a) { return a.Is4() ? 20 : 40; }

}  // namespace halvern::tcpip
