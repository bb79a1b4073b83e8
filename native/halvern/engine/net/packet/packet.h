// File: net/packet/packet.h
//
// `Parsed`: one decoded IP packet, read cheaply by the packet path.
//
//   packet::Parsed p;                 // reused from packet to packet
//   for (std::span<uint8_t> pkt : packets) {
//     p.Decode(pkt);
//     if (p.IPProto == ipproto::kTCP && p.IsTCPSyn()) ...
//   }
//
// Decoding never copies and never allocates: the record refers to the caller's
// buffer, which must outlive it and stay unchanged while it is read (the
// address rewrites of net/packet/checksum write through it). Malformed input
// never fails: it decodes to protocol 0 (unknown), or to 255 for a fragment
// after the first, and to IP version 0 when the IP header itself is unusable.
// Fields a packet does not define (ports, TCP flags, offsets) read as zero,
// never as leftovers of an earlier packet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "net/netip/netip.h"
#include "net/packet/header.h"
#include "net/packet/qvmp.h"
#include "runtime/chan.h"
#include "types/ipproto/ipproto.h"

namespace halvern::packet {

// TCP header flag bits (byte 13 of the TCP header).
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;
inline constexpr uint8_t kTCPSynAck = kTCPSyn | kTCPAck;

// Address rewriting done to a packet, for packet capture.
struct CaptureMeta {
  bool DidSNAT = false;
  netip::AddrPort OriginalSrc;
  bool DidDNAT = false;
  netip::AddrPort OriginalDst;

  friend bool operator==(const CaptureMeta&, const CaptureMeta&) = default;
};

// Where on the packet path a captured packet was seen; the values belong to
// the code that captures.
using CapturePath = uint8_t;

// Called for each packet while a capture hook is installed.
using CaptureCallback = std::function<void(CapturePath, Time, std::span<const uint8_t>, CaptureMeta)>;

// A packet-capture sink.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual packet::CaptureCallback CaptureCallback() = 0;
  virtual Error Close() = 0;
  virtual int NumOutputs() = 0;
  // Adds an output that receives the capture stream; returns its remover.
  virtual std::function<void()> RegisterOutput(std::function<Error(std::span<const uint8_t>)> w) = 0;
  // Closed when the sink is closed.
  virtual DoneChan WaitCh() = 0;
};

class Parsed {
 public:
  // Decodes `b` into this record, replacing everything it held.
  void Decode(std::span<uint8_t> b);

  // "UDP{100.64.0.1:41641 > 100.64.0.2:53}"; "Unknown{???}" without a usable
  // IP header.
  std::string String() const;

  // The whole packet as given to Decode.
  std::span<uint8_t> Buffer() const { return b_; }
  // From the transport header to the end of the buffer.
  std::span<uint8_t> Transport() const;
  // From the payload offset to the length the IP header claims; empty when
  // those do not fit the packet or the protocol has no known payload.
  std::span<uint8_t> Payload() const;

  // Offset of the transport header (0 when the packet has none).
  int subofs() const { return subofs_; }
  // Offset of the payload behind the transport header (0 when not known).
  int dataofs() const { return dataofs_; }
  // The packet length the IP header claims.
  int length() const { return length_; }

  // The packet's IP header as a record. Abort unless IPVersion matches: a
  // programming error, callers test IPVersion first.
  packet::IP4Header IP4Header() const;
  packet::IP6Header IP6Header() const;
  // The IP header plus the ICMP type and code (0 when the packet is too short
  // to have them).
  packet::ICMP4Header ICMP4Header() const;
  packet::ICMP6Header ICMP6Header() const;

  // ICMP echo request/reply or error message with a full 8-byte ICMP header.
  bool IsEchoRequest() const;
  bool IsEchoResponse() const;
  bool IsError() const;
  // A connection's first segment: SYN without ACK.
  bool IsTCPSyn() const { return (TCPFlags & kTCPSynAck) == kTCPSyn; }
  // An echo message's identifier and sequence number as one number (the
  // little-endian value of their 4 bytes), assuming an IP header without
  // options; 0 when the packet is not ICMP or too short.
  uint32_t EchoIDSeq() const;

  // In-band message readers (see qvmp.h). They check only the protocol and
  // the payload, never the addresses.
  std::pair<std::array<uint8_t, 8>, bool> AsQVMPPing() const;
  std::pair<QVMPPongReply, bool> AsQVMPPong() const;
  // Does not check the protocol: callers test it first.
  std::pair<CorvaneRejectedHeader, bool> AsCorvaneRejectedHeader() const;
  std::pair<QVMPDiscoKeyAdvertisement, bool> AsQVMPDiscoAdvertisement() const;

  // 4, 6, or 0 when the packet is neither (or its IP header is unusable).
  uint8_t IPVersion = 0;
  // 0 when the packet could not be classified, 255 for a later fragment.
  ipproto::Proto IPProto;
  // Ports are 0 where the protocol has none.
  netip::AddrPort Src;
  netip::AddrPort Dst;
  uint8_t TCPFlags = 0;
  packet::CaptureMeta CaptureMeta;

 private:
  void Decode4(std::span<uint8_t> b);
  void Decode6(std::span<uint8_t> b);
  // Reads ports, flags and the payload offset of the transport header `t`;
  // a header too short for its protocol leaves the protocol unknown.
  void DecodeTransport(std::span<const uint8_t> t, const netip::Addr& src, const netip::Addr& dst, bool v6,
                       bool more_fragments);
  uint8_t TransportByte(int i) const;

  std::span<uint8_t> b_;
  int subofs_ = 0;
  int dataofs_ = 0;
  int length_ = 0;
};

// A hex dump: per 16 bytes "  %04x  ", the bytes in hex (an extra blank
// after the eighth) and the printable characters; lines joined by "\n".
std::string Hexdump(std::span<const uint8_t> b);

// 4 random bytes for an echo message's identifier and sequence number; the
// reply's EchoIDSeq reads them back.
std::array<uint8_t, 4> ICMPEchoPayload();

}  // namespace halvern::packet
