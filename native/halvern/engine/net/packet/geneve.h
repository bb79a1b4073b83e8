// File: net/packet/geneve.h
//
// The Geneve header (RFC 8926) that wraps packets sent through a peer relay:
// the VNI names the relay session, the protocol says whether the payload is a
// discovery message or a WireGuard packet. Options are never used, so the
// header is always 8 bytes:
//
//   byte 0    version << 6 (option length 0)
//   byte 1    0x80 for a control message (the O bit)
//   2-3       protocol, big-endian
//   4-6       VNI, big-endian
//   7         reserved, 0
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace halvern::packet {

inline constexpr int kGeneveFixedHeaderLength = 8;

// Protocol values of the peer transport.
inline constexpr uint16_t GeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t GeneveProtocolWireGuard = 0x7A12;

// A 24-bit VNI with a "set" mark: the zero value is not set.
class VirtualNetworkID {
 public:
  // Keeps the low 24 bits of v.
  void Set(uint32_t v) { v_ = kSetBits | (v & kValueMask); }
  bool IsSet() const { return (v_ & kSetBits) != 0; }
  uint32_t Get() const { return v_ & kValueMask; }

  friend bool operator==(const VirtualNetworkID&, const VirtualNetworkID&) = default;

 private:
  static constexpr uint32_t kValueMask = 0x00FFFFFF;
  static constexpr uint32_t kSetBits = 0xFF000000;
  uint32_t v_ = 0;
};

// "VNI is unset"
const Error& ErrGeneveVNIUnset();
// "short buffer": the buffer cannot hold what was asked of it.
const Error& ErrShortBuffer();

struct GeneveHeader {
  // Writes the 8 header bytes at the front of buf (bytes beyond are not
  // touched). Fails, writing nothing, on a short buffer, an unset VNI or a
  // version above 3.
  Error Encode(std::span<uint8_t> buf) const;
  // Reads the version, Control, Protocol and VNI from the front of buf.
  Error Decode(std::span<const uint8_t> buf);

  uint8_t Version = 0;
  uint16_t Protocol = 0;
  VirtualNetworkID VNI;
  bool Control = false;
};

}  // namespace halvern::packet
