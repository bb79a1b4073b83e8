/*
 * Builds NAT-PMP requests and decodes the gateway's answers into one struct shared by address and
 * map replies. ParsePMPResponse judges only version and size. A refusal still comes back as a
 * value, so callers must look at OpCode and ResultCode before using the rest.
 */
#include "net/portmapper/pmp.h"

#include "net/portmapper/wire_util.h"

namespace halvern::portmapper {

std::string pmpResultCode::String() const {
  switch (v) {
    case kOK: return "OK";
    case kUnsupportedVersion: return "UnsupportedVersion";
    case kNotAuthorized: return "NotAuthorized";
    case kNetworkFailure: return "NetworkFailure";
    case kOutOfResources: return "OutOfResources";
    case kUnsupportedOpcode: return "UnsupportedOpcode";
  }
  return Sprintf("pmpResultCode(%d)", v);
}

std::array<uint8_t, 2> BuildPMPPublicAddrRequest() { return {kPMPVersion, kPMPOpMapPublicAddr}; }

std::array<uint8_t, 12> BuildPMPMapRequest(uint16_t internal_port, uint16_t suggested_external_port,
                                           uint32_t lifetime_sec) {
  // Bytes 2 and 3 are never written and go out as zero.
  std::array<uint8_t, 12> b{};
  b[0] = kPMPVersion;
  b[1] = kPMPOpMapUDP;
  PutBE16(b, 4, internal_port);
  PutBE16(b, 6, suggested_external_port);
  PutBE32(b, 8, lifetime_sec);
  return b;
}

std::optional<pmpResponse> ParsePMPResponse(std::span<const uint8_t> b) {
  // The 12-byte minimum holds for every opcode and also covers the header reads below, which end
  // at byte 7.
  if (b.size() < kPMPPublicAddrReplySize || b[0] != kPMPVersion) return std::nullopt;
  pmpResponse r;
  r.OpCode = b[1];
  r.ResultCode = pmpResultCode{BE16(b, 2)};
  r.SecondsSinceEpoch = BE32(b, 4);
  // 128 + 1 = 129 marks a map answer, which must be exactly 16 bytes; an address answer, 128, must
  // be exactly 12. Any other opcode passes with just the header fields set.
  if (r.OpCode == kPMPOpReply + kPMPOpMapUDP) {
    if (b.size() != kPMPMapReplySize) return std::nullopt;
    r.InternalPort = BE16(b, 8);
    r.ExternalPort = BE16(b, 10);
    r.MappingValidSeconds = BE32(b, 12);
  } else if (r.OpCode == kPMPOpReply + kPMPOpMapPublicAddr) {
    if (b.size() != kPMPPublicAddrReplySize) return std::nullopt;
    netip::Addr a = netip::Addr::From4({b[8], b[9], b[10], b[11]});
    if (!a.IsUnspecified()) r.PublicAddr = a;
  }
  return r;
}

}  // namespace halvern::portmapper

namespace halvern {

void Formatter<portmapper::pmpResponse>::Format(std::string& out, const portmapper::pmpResponse& r,
                                                const FormatSpec& spec) {
  const char* f = spec.plus_v ? "{OpCode:%d ResultCode:%v SecondsSinceEpoch:%d MappingValidSeconds:%d "
                                "InternalPort:%d ExternalPort:%d PublicAddr:%v}"
                              : "{%d %v %d %d %d %d %v}";
  out += Sprintf(f, r.OpCode, r.ResultCode, r.SecondsSinceEpoch, r.MappingValidSeconds, r.InternalPort,
                 r.ExternalPort, r.PublicAddr);
}

}  // namespace halvern
