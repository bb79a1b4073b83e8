// File: net/ping/echo.h
//
// ICMP echo messages for IPv4 (request 8, reply 0) and IPv6 (request 128,
// reply 129): type, code 0, checksum, identifier, sequence number, payload.
// The IPv6 checksum covers a pseudo-header the socket knows and we do not,
// so it is left zero for the kernel to complete.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace halvern::ping {

enum class Family { kIPv4, kIPv6 };

std::vector<uint8_t> BuildEchoRequest(Family family, uint16_t id, uint16_t seq, std::span<const uint8_t> data);

struct EchoReply {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::span<const uint8_t> data;  // points into the parsed datagram
};

// Reads an echo reply of `family` from an ICMP message (no IP header). When
// `want_id` is given, another identifier is refused. The error says why the
// datagram is not a reply for us.
Result<EchoReply> MatchEchoReply(Family family, std::span<const uint8_t> msg, std::optional<uint16_t> want_id);

}  // namespace halvern::ping
