// File: net/packet/header.h
//
// Header records for the packets the engine writes itself (echo replies and
// requests, in-band messages), and `Generate`, which builds a whole packet
// from a header and a payload.
//
//   packet::ICMP4Header h = parsed.ICMP4Header();   // an echo request
//   h.ToResponse();
//   HV_ASSIGN_OR_RETURN(std::vector<uint8_t> reply, packet::Generate(h, parsed.Payload()));
//
// `Marshal` writes a header into the front of a buffer that already holds the
// whole packet: the length fields are taken from the buffer's size, so the
// payload must be in place first. Checksums are computed over it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace halvern::packet {

// "buffer too small": the buffer cannot hold the header.
const Error& errSmallBuffer();
// "packet too large": the buffer is longer than an IP packet can be.
const Error& errLargePacket();
// "wrong address family for src/dst IP".
const Error& errWrongFamily();

// A header record that can write itself into a packet.
class Header {
 public:
  virtual ~Header() = default;
  // The header's length in bytes.
  virtual int Len() const = 0;
  // Writes the header into the front of `buf`, the whole packet. On error
  // nothing is written.
  virtual Error Marshal(std::span<uint8_t> buf) const = 0;
};

// A header whose checksum covers the payload and is written after Marshal.
class HeaderChecksummer {
 public:
  virtual ~HeaderChecksummer() = default;
  virtual void WriteChecksum(std::span<uint8_t> buf) const = 0;
};

// Builds a packet: the header's bytes followed by a copy of `payload`, with
// lengths and checksums filled in. Allocates once.
Result<std::vector<uint8_t>> Generate(const Header& h, std::span<const uint8_t> payload);

class IP4Header : public Header {
 public:
  static constexpr int kLen = 20;

  IP4Header() = default;
  IP4Header(ipproto::Proto proto, uint16_t ipid, netip::Addr src, netip::Addr dst)
      : IPProto(proto), IPID(ipid), Src(std::move(src)), Dst(std::move(dst)) {}

  int Len() const override { return kLen; }
  // Both addresses must be IPv4 (a mapped IPv6 address is not).
  Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and inverts the identification.
  void ToResponse();

  ipproto::Proto IPProto;
  uint16_t IPID = 0;
  netip::Addr Src;
  netip::Addr Dst;
};

class IP6Header : public Header {
 public:
  static constexpr int kLen = 40;

  IP6Header() = default;
  IP6Header(ipproto::Proto proto, uint32_t ipid, netip::Addr src, netip::Addr dst)
      : IPProto(proto), IPID(ipid), Src(std::move(src)), Dst(std::move(dst)) {}

  int Len() const override { return kLen; }
  // Addresses are written in their 16-byte form (IPv4 as mapped, invalid as
  // zeros); no family check.
  Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and inverts the flow label.
  void ToResponse();

  ipproto::Proto IPProto;
  // Its low 20 bits are the flow label.
  uint32_t IPID = 0;
  netip::Addr Src;
  netip::Addr Dst;
};

// ICMPv4 message types.
class ICMP4Type {
 public:
  static constexpr std::string_view kTypeName = "packet.ICMP4Type";
  constexpr ICMP4Type() = default;
  constexpr ICMP4Type(uint8_t v) : v_(v) {}  // NOLINT(implicit)
  constexpr operator uint8_t() const { return v_; }
  std::string String() const;

 private:
  uint8_t v_ = 0;
};

inline constexpr ICMP4Type kICMP4EchoReply{0};
inline constexpr ICMP4Type kICMP4Unreachable{3};
inline constexpr ICMP4Type kICMP4EchoRequest{8};
inline constexpr ICMP4Type kICMP4TimeExceeded{11};
inline constexpr ICMP4Type kICMP4ParamProblem{12};

// ICMPv6 message types.
class ICMP6Type {
 public:
  static constexpr std::string_view kTypeName = "packet.ICMP6Type";
  constexpr ICMP6Type() = default;
  constexpr ICMP6Type(uint8_t v) : v_(v) {}  // NOLINT(implicit)
  constexpr operator uint8_t() const { return v_; }
  std::string String() const;

 private:
  uint8_t v_ = 0;
};

inline constexpr ICMP6Type kICMP6Unreachable{1};
inline constexpr ICMP6Type kICMP6PacketTooBig{2};
inline constexpr ICMP6Type kICMP6TimeExceeded{3};
inline constexpr ICMP6Type kICMP6ParamProblem{4};
inline constexpr ICMP6Type kICMP6EchoRequest{128};
inline constexpr ICMP6Type kICMP6EchoReply{129};

class ICMP4Header : public IP4Header {
 public:
  static constexpr int kLen = 24;

  ICMP4Header() = default;
  ICMP4Header(packet::IP4Header ip, ICMP4Type type, uint8_t code)
      : IP4Header(std::move(ip)), Type(type), Code(code) {}

  int Len() const override { return kLen; }
  // Writes the IPv4 header (protocol 1 whatever IPProto holds), type, code
  // and the ICMP checksum over the whole buffer.
  Error Marshal(std::span<uint8_t> buf) const override;
  // An echo reply to this message.
  void ToResponse();

  ICMP4Type Type;
  uint8_t Code = 0;
};

class ICMP6Header : public IP6Header, public HeaderChecksummer {
 public:
  static constexpr int kLen = 44;

  ICMP6Header() = default;
  ICMP6Header(packet::IP6Header ip, ICMP6Type type, uint8_t code)
      : IP6Header(std::move(ip)), Type(type), Code(code) {}

  int Len() const override { return kLen; }
  // Writes the IPv6 header (next header 58), type and code; the checksum
  // bytes are left zero for WriteChecksum.
  Error Marshal(std::span<uint8_t> buf) const override;
  // The ICMPv6 checksum (with the pseudo-header) into bytes 42-43 of a
  // marshalled packet; a buffer shorter than the header is left alone.
  void WriteChecksum(std::span<uint8_t> buf) const override;
  // An echo reply to this message.
  void ToResponse();

  ICMP6Type Type;
  uint8_t Code = 0;
};

}  // namespace halvern::packet
