// File: net/portmapper/pcp.h
//
// PCP (RFC 6887, version 2) datagrams: the announce and map requests and the
// reading of map answers. Addresses are 16 bytes, IPv4 in its mapped form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "net/netip/netip.h"

namespace halvern::portmapper {

inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPCPOpAnnounce = 0;
inline constexpr uint8_t kPCPOpMap = 1;
inline constexpr uint8_t kPCPOpReply = 0x80;
inline constexpr uint8_t kPCPUDPProtocol = 17;
inline constexpr size_t kPCPHeaderSize = 24;
inline constexpr size_t kPCPNonceEnd = 36;  // the nonce is bytes 24 to 35 of a map answer
inline constexpr size_t kPCPMapSize = 60;

using pcpNonce = std::array<uint8_t, 12>;

struct pcpResultCode {
  static constexpr uint8_t kOK = 0, kNotAuthorized = 2, kAddressMismatch = 12;
  uint8_t v = 0;
  // The name, or "pcpResultCode(<n>)" for an unknown value.
  std::string String() const;
  friend bool operator==(pcpResultCode, pcpResultCode) = default;
};

// The header of an announce answer, as logged.
struct pcpResponse {
  uint8_t OpCode = 0;
  pcpResultCode ResultCode;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
};
// The header of any PCP answer; the caller checks kPCPHeaderSize and the
// version first.
pcpResponse ParsePCPHeader(std::span<const uint8_t> b);

// What a map answer grants.
struct pcpMapAnswer {
  netip::AddrPort external;
  Time renewAfter;  // receipt plus half the lifetime
  Time goodUntil;   // receipt plus the lifetime
  uint32_t epoch = 0;
  pcpNonce nonce{};
};

std::array<uint8_t, 24> BuildPCPAnnounceRequest(const netip::Addr& my_ip);
std::array<uint8_t, kPCPMapSize> BuildPCPRequestMappingPacket(const netip::Addr& my_ip, uint16_t internal_port,
                                                               uint16_t suggested_external_port,
                                                               uint32_t lifetime_sec,
                                                               const netip::Addr& suggested_external_addr,
                                                               const pcpNonce& nonce);

// Reads a map answer received at `now`. Does not look at the opcode or the
// nonce: the caller matched the nonce already.
Result<pcpMapAnswer> ParsePCPMapResponse(std::span<const uint8_t> b, Time now);

}  // namespace halvern::portmapper

namespace halvern {
template <>
struct Formatter<portmapper::pcpResponse> {
  static void Format(std::string& out, const portmapper::pcpResponse& r, const FormatSpec& spec);
};
}  // namespace halvern
