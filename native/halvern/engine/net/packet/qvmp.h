// File: net/packet/qvmp.h
//
// QVMP: the in-band messages two nodes exchange inside the tunnel as IP
// packets of protocol 99. The payload's first byte names the kind:
//
//   ping   'p' + 8 data bytes                                     (9 bytes)
//   pong   'o' + the ping's 8 data bytes + peer API port (BE16)   (11 bytes)
//   reject '!' + proto + reason + src port + dst port [+ flags]  (7 or 8 bytes)
//   disco  'a' + the sender's 32-byte discovery public key        (33 bytes)
//
// The readers are methods of Parsed (packet.h); the records here build the
// packets. A reject travels from the node that refused a flow back to the
// flow's originator, so its IP source is the flow's destination.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/netip/netip.h"
#include "net/packet/header.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"

namespace halvern::packet {

// The answer to a ping. Len and Marshal need IPHeader; readers leave it
// absent.
class QVMPPongReply : public Header {
 public:
  int Len() const override;
  Error Marshal(std::span<uint8_t> buf) const override;

  // The pong's IPv4 or IPv6 header: usually the ping's, after ToResponse.
  std::shared_ptr<Header> IPHeader;
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;
};

// Why a flow was refused.
class CorvaneRejectReason {
 public:
  static constexpr std::string_view kTypeName = "packet.CorvaneRejectReason";
  constexpr CorvaneRejectReason() = default;
  constexpr CorvaneRejectReason(uint8_t v) : v_(v) {}  // NOLINT(implicit)
  constexpr operator uint8_t() const { return v_; }

  // "acl", "shields", ...; "0x%02x" for a byte without a name.
  std::string String() const;
  // The byte 0: no reason.
  bool IsZero() const { return v_ == 0; }

 private:
  uint8_t v_ = 0;
};

inline constexpr CorvaneRejectReason kRejectACL{'A'};
inline constexpr CorvaneRejectReason kRejectHostIPForwarding{'F'};
inline constexpr CorvaneRejectReason kRejectShields{'S'};
inline constexpr CorvaneRejectReason kRejectTransitIPUnknown{'T'};
inline constexpr CorvaneRejectReason kRejectHostFirewall{'W'};

// A rejected-connection message.
class CorvaneRejectedHeader : public Header {
 public:
  // The IP family of the message follows the flow's source `Src`, for the
  // length and for the header alike: 27 (IPv4), 47 (IPv6), 7 when Src is
  // invalid; one more with MaybeBroken.
  int Len() const override;
  // Fails with "bogus src IP" when Src is invalid, and with
  // errWrongFamily when an IPv4 flow's message addresses are not IPv4.
  Error Marshal(std::span<uint8_t> buf) const override;
  // "QVMP-reject-flow{TCP 100.64.0.1:1234 > 100.64.0.2:80}: acl"
  std::string String() const;

  // The message's own IP addresses: from the refusing node to the originator.
  netip::Addr IPSrc;
  netip::Addr IPDst;
  // The rejected flow, as its originator sent it.
  netip::AddrPort Src;
  netip::AddrPort Dst;
  ipproto::Proto Proto;
  CorvaneRejectReason Reason;
  bool MaybeBroken = false;
};

// "bogus src IP"
const Error& errBogusSrcIP();

// A node's advertisement of its discovery public key.
struct QVMPDiscoKeyAdvertisement {
  // The packet: an IPv4 header when Src is IPv4, else IPv6, and the payload
  // 'a' + Key.
  Result<std::vector<uint8_t>> Marshal() const;

  netip::Addr Src;
  netip::Addr Dst;
  key::DiscoPublic Key;
};

}  // namespace halvern::packet
