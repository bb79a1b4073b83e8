// File: control/controlhttp/constants.h
//
// The HTTP/1.1 upgrade that opens the control channel:
//
//   POST /qv2021 HTTP/1.1                       (port 80, or 443 under TLS)
//   Upgrade: corvane-control-protocol
//   Connection: upgrade
//   X-Corvane-Handshake: <the 101-byte initiation, standard Base64, 136 chars>
//
//   HTTP/1.1 101 Switching Protocols
//   Upgrade: corvane-control-protocol
//   Connection: upgrade
//
// after which the same connection carries the server's handshake answer and
// then the transport records.
#pragma once

#include <string_view>

namespace halvern::controlhttp {

inline constexpr std::string_view kServePath = "/qv2021";
inline constexpr std::string_view kUpgradeHeaderValue = "corvane-control-protocol";
inline constexpr std::string_view kHandshakeHeaderName = "X-Corvane-Handshake";

}  // namespace halvern::controlhttp
