// File: wgengine/magicsock/classify.h
//
// What a datagram on the UDP sockets is, and the byte form of an address
// given to WireGuard for its cookies.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "net/netip/netip.h"

namespace halvern::magicsock {

enum class PacketKind { kWireGuard, kStunBinding, kDisco };

struct PacketClass {
  PacketKind kind = PacketKind::kWireGuard;
  bool geneve = false;  // the payload follows an 8-byte Geneve header
  friend bool operator==(const PacketClass&, const PacketClass&) = default;
};

PacketClass PacketLooksLike(std::span<const uint8_t> b);

// The address (an IPv4 or IPv4-mapped address as 4 bytes, else 16), then the
// port low byte first.
std::string PackIPPort(const netip::AddrPort& ap);

// A handshake initiation: 148 bytes starting with type 1.
bool IsHandshakeInitiation(std::span<const uint8_t> b);

}  // namespace halvern::magicsock
