// File: net/portmapper/pmp.h
//
// NAT-PMP (RFC 6886, version 0) datagrams: the requests the mapper sends and
// the reading of the gateway's answers. All integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/sprintf.h"
#include "net/netip/netip.h"

namespace halvern::portmapper {

// NAT-PMP and PCP share the gateway's port.
inline constexpr uint16_t kPxPPort = 5351;
// Requested lifetime of a created or renewed mapping; a release asks for 0.
inline constexpr uint32_t kPortMapLifetimeSec = 7200;

inline constexpr uint8_t kPMPVersion = 0;
inline constexpr uint8_t kPMPOpMapPublicAddr = 0;
inline constexpr uint8_t kPMPOpMapUDP = 1;
inline constexpr uint8_t kPMPOpReply = 0x80;  // added to the request's opcode
inline constexpr size_t kPMPHeaderSize = 8;
inline constexpr size_t kPMPPublicAddrReplySize = 12;
inline constexpr size_t kPMPMapReplySize = 16;

struct pmpResultCode {
  static constexpr uint16_t kOK = 0, kUnsupportedVersion = 1, kNotAuthorized = 2, kNetworkFailure = 3,
                            kOutOfResources = 4, kUnsupportedOpcode = 5;
  uint16_t v = 0;
  // The name, or "pmpResultCode(<n>)" for an unknown value.
  std::string String() const;
  friend bool operator==(pmpResultCode, pmpResultCode) = default;
};

struct pmpResponse {
  uint8_t OpCode = 0;
  pmpResultCode ResultCode;
  uint32_t SecondsSinceEpoch = 0;
  uint32_t MappingValidSeconds = 0;
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  netip::Addr PublicAddr;  // invalid when absent or 0.0.0.0
};

std::array<uint8_t, 2> BuildPMPPublicAddrRequest();
// Lifetime 0 releases the mapping.
std::array<uint8_t, 12> BuildPMPMapRequest(uint16_t internal_port, uint16_t suggested_external_port,
                                           uint32_t lifetime_sec);

// Reads a gateway answer; nullopt when it is not acceptable.
std::optional<pmpResponse> ParsePMPResponse(std::span<const uint8_t> b);

}  // namespace halvern::portmapper

namespace halvern {
// %v: "{128 OK 5 0 0 0 1.2.3.4}"; %+v with the field names.
template <>
struct Formatter<portmapper::pmpResponse> {
  static void Format(std::string& out, const portmapper::pmpResponse& r, const FormatSpec& spec);
};
}  // namespace halvern
