// File: platform/tcpip/wire.h
//
// Every on-the-wire layout and protocol constant of the stack: IPv4 (RFC 791),
// IPv6 (RFC 8200) with its fragment header, ICMPv4 (RFC 792), ICMPv6
// (RFC 4443), UDP (RFC 768) and TCP (RFC 9293) with its options (RFC 7323,
// RFC 2018). Fields are stored as byte arrays in network order, so every
// struct has alignment 1 and its exact wire size; headers are read and written
// with `Load`/`Store` (memcpy), never by casting packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace halvern::tcpip {

// A big-endian 16-bit field.
struct Be16 {
  uint8_t b[2];
  uint16_t get() const { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
  void set(uint16_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
  }
};

// A big-endian 32-bit field.
struct Be32 {
  uint8_t b[4];
  uint32_t get() const {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
  }
  void set(uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
  }
};

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Copies a header out of (or into) packet bytes; the caller has checked the
// length.
template <typename H>
H Load(const uint8_t* p) {
  H h;
  std::memcpy(&h, p, sizeof(H));
  return h;
}
template <typename H>
void Store(uint8_t* p, const H& h) {
  std::memcpy(p, &h, sizeof(H));
}

// Network protocol numbers as the link layer names them (EtherType).
inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIPv6 = 0x86DD;

// IP protocol numbers.
inline constexpr uint8_t kProtoICMPv4 = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoIPv6Fragment = 44;
inline constexpr uint8_t kProtoICMPv6 = 58;
inline constexpr uint8_t kProtoIPv6HopByHop = 0;
inline constexpr uint8_t kProtoIPv6Routing = 43;
inline constexpr uint8_t kProtoIPv6DestOpts = 60;
inline constexpr uint8_t kProtoIPv6NoNext = 59;

// ---- IPv4 (RFC 791) ----
struct Ipv4Header {
  uint8_t version_ihl;  // version 4, header length in 32-bit words
  uint8_t tos;
  Be16 total_length;
  Be16 id;
  Be16 flags_fragment;  // flags (3 bits) and offset in 8-byte units
  uint8_t ttl;
  uint8_t protocol;
  Be16 checksum;
  uint8_t src[4];
  uint8_t dst[4];
};
static_assert(sizeof(Ipv4Header) == 20);
inline constexpr size_t kIpv4MinHeaderSize = 20;
inline constexpr uint16_t kIpv4FlagDontFragment = 0x4000;
inline constexpr uint16_t kIpv4FlagMoreFragments = 0x2000;
inline constexpr uint16_t kIpv4FragmentOffsetMask = 0x1fff;
inline constexpr uint8_t kDefaultTTL = 64;

// ---- IPv6 (RFC 8200) ----
struct Ipv6Header {
  Be32 version_class_flow;  // version 6, traffic class, 20-bit flow label
  Be16 payload_length;
  uint8_t next_header;
  uint8_t hop_limit;
  uint8_t src[16];
  uint8_t dst[16];
};
static_assert(sizeof(Ipv6Header) == 40);

struct Ipv6FragmentHeader {
  uint8_t next_header;
  uint8_t reserved;
  Be16 offset_flags;  // offset in 8-byte units (13 bits), 2 reserved, M flag
  Be32 id;
};
static_assert(sizeof(Ipv6FragmentHeader) == 8);
inline constexpr uint16_t kIpv6MoreFragments = 0x0001;

// Generic extension header start (hop-by-hop, routing, destination options).
struct Ipv6ExtHeader {
  uint8_t next_header;
  uint8_t length;  // in 8-byte units, not counting the first 8 bytes
};
static_assert(sizeof(Ipv6ExtHeader) == 2);

// Both families: the smallest MTU every link must carry (RFC 8200 section 5).
inline constexpr uint32_t kIpv6MinimumMTU = 1280;
inline constexpr size_t kMaxIPPacketSize = 65535;

// ---- ICMP (RFC 792, RFC 4443) ----
struct IcmpHeader {
  uint8_t type;
  uint8_t code;
  Be16 checksum;
  Be16 ident;  // echo identifier (rest-of-header for other types)
  Be16 seq;    // echo sequence number
};
static_assert(sizeof(IcmpHeader) == 8);
inline constexpr uint8_t kIcmpv4EchoReply = 0;
inline constexpr uint8_t kIcmpv4DestUnreachable = 3;
inline constexpr uint8_t kIcmpv4EchoRequest = 8;
inline constexpr uint8_t kIcmpv6DestUnreachable = 1;
inline constexpr uint8_t kIcmpv6PacketTooBig = 2;
inline constexpr uint8_t kIcmpv6EchoRequest = 128;
inline constexpr uint8_t kIcmpv6EchoReply = 129;

// ---- UDP (RFC 768) ----
struct UdpHeader {
  Be16 src_port;
  Be16 dst_port;
  Be16 length;
  Be16 checksum;
};
static_assert(sizeof(UdpHeader) == 8);
// Largest UDP payload in one IPv4 datagram without options (65535 - 20 - 8).
inline constexpr size_t kMaxUdpPayload = 65507;

// ---- TCP (RFC 9293) ----
struct TcpHeader {
  Be16 src_port;
  Be16 dst_port;
  Be32 seq;
  Be32 ack;
  uint8_t data_offset;  // header length in 32-bit words, in the high nibble
  uint8_t flags;
  Be16 window;
  Be16 checksum;
  Be16 urgent;
};
static_assert(sizeof(TcpHeader) == 20);
inline constexpr size_t kTcpMinHeaderSize = 20;
inline constexpr size_t kTcpMaxHeaderSize = 60;
inline constexpr size_t kTcpMaxOptionsSize = 40;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

// TCP option kinds.
inline constexpr uint8_t kTcpOptEnd = 0;
inline constexpr uint8_t kTcpOptNop = 1;
inline constexpr uint8_t kTcpOptMSS = 2;            // length 4
inline constexpr uint8_t kTcpOptWindowScale = 3;    // length 3 (RFC 7323)
inline constexpr uint8_t kTcpOptSackPermitted = 4;  // length 2 (RFC 2018)
inline constexpr uint8_t kTcpOptSack = 5;           // 2 + 8n
inline constexpr uint8_t kTcpOptTimestamps = 8;     // length 10 (RFC 7323)

// RFC 7323 section 2.3: shifts above 14 are treated as 14.
inline constexpr uint8_t kTcpMaxWindowScale = 14;
// RFC 9293 section 3.7.1: the MSS assumed when the peer sends none.
inline constexpr uint16_t kTcpDefaultMSSv4 = 536;
inline constexpr uint16_t kTcpDefaultMSSv6 = 1220;
// Timestamps option as we send it, padded with two NOPs.
inline constexpr size_t kTcpTimestampsOptionSize = 12;
inline constexpr size_t kTcpMaxSackBlocks = 4;

}  // namespace halvern::tcpip
