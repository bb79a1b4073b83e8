// File: net/qvtun/mtu.h
//
// MTU defaults of the TUN device and the wire MTUs the peer transport probes.
#pragma once

#include <array>
#include <cstdint>

namespace halvern::qvtun {

// A wire MTU: the largest UDP datagram's IP packet, encapsulation included.
using WireMTU = uint32_t;

inline constexpr std::array<WireMTU, 6> WireMTUsToProbe = {1280, 1360, 1400, 1500, 8000, 9000};

// QV_DEBUG_MTU (decimal, capped at 65495) when set, else 1280.
uint32_t DefaultTUNMTU();

}  // namespace halvern::qvtun
