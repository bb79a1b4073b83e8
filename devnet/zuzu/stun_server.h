// File: devnet/zuzu/stun_server.h
//
// Answers STUN binding requests (RFC 5389) from any client with a binding
// success response carrying the sender's address in XOR-MAPPED-ADDRESS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/netip/netip.h"

namespace halvern::devzuzu {

// The response to one datagram, or nullopt when it is not a binding request.
std::optional<std::vector<uint8_t>> STUNBindingResponse(std::span<const uint8_t> req, const netip::AddrPort& from);

}  // namespace halvern::devzuzu
