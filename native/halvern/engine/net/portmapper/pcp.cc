/*
 * Writes PCP requests into zeroed fixed-size arrays and reads answers at fixed byte offsets.
 * ParsePCPMapResponse checks size and version before it passes the bytes to ParsePCPHeader, which
 * checks nothing itself. The formatter at the end prints that header for logs.
 */
#include "net/portmapper/pcp.h"

#include <algorithm>

#include "net/portmapper/wire_util.h"

namespace halvern::portmapper {

std::string pcpResultCode::String() const {
  switch (v) {
    case kOK: return "OK";
    case kNotAuthorized: return "NotAuthorized";
    case kAddressMismatch: return "AddressMismatch";
  }
  return Sprintf("pcpResultCode(%d)", v);
}

// Reads up to byte 11 with no bounds check. OpCode keeps the reply bit, so an announce answer
// yields 128 and a map answer 129.
pcpResponse ParsePCPHeader(std::span<const uint8_t> b) {
  return pcpResponse{
      .OpCode = b[1],
      .ResultCode = pcpResultCode{b[3]},
      .Lifetime = BE32(b, 4),
      .Epoch = BE32(b, 8),
  };
}

std::array<uint8_t, 24> BuildPCPAnnounceRequest(const netip::Addr& my_ip) {
  std::array<uint8_t, 24> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpAnnounce;
  PutAddr16(b, 8, my_ip);
  return b;
}

std::array<uint8_t, kPCPMapSize> BuildPCPRequestMappingPacket(const netip::Addr& my_ip, uint16_t internal_port,
                                                               uint16_t suggested_external_port,
                                                               uint32_t lifetime_sec,
                                                               const netip::Addr& suggested_external_addr,
                                                               const pcpNonce& nonce) {
  // Zeroed first, because bytes the code never writes, such as 2, 3 and 37 to 39, are sent too.
  std::array<uint8_t, kPCPMapSize> b{};
  b[0] = kPCPVersion;
  b[1] = kPCPOpMap;
  PutBE32(b, 4, lifetime_sec);
  PutAddr16(b, 8, my_ip);
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = kPCPUDPProtocol;
  PutBE16(b, 40, internal_port);
  PutBE16(b, 42, suggested_external_port);
  PutAddr16(b, 44, suggested_external_addr);
  return b;
}

Result<pcpMapAnswer> ParsePCPMapResponse(std::span<const uint8_t> b, Time now) {
  if (b.size() < kPCPMapSize) return Error::New("Does not appear to be PCP MAP response");
  if (b[0] != kPCPVersion) return Error::New("Invalid PCP common header");
  pcpResponse h = ParsePCPHeader(b);
  if (h.ResultCode.v == pcpResultCode::kNotAuthorized) {
    return Error::New("PCP is implemented but not enabled in the router");
  }
  if (h.ResultCode.v != pcpResultCode::kOK) return Errorf("PCP response not ok, code %d", h.ResultCode.v);
  pcpMapAnswer m;
  m.external = netip::AddrPort(Addr16(b, 44), BE16(b, 42));
  // With Lifetime 7200 the mapping is due for renewal 3600 s after now and expires at 7200 s.
  // Lifetime 0 makes both times equal now.
  Duration lifetime = int64_t{h.Lifetime} * kSecond;
  m.renewAfter = now.Add(lifetime / 2);
  m.goodUntil = now.Add(lifetime);
  m.epoch = h.Epoch;
  std::copy(b.begin() + 24, b.begin() + 36, m.nonce.begin());
  return m;
}

}  // namespace halvern::portmapper

namespace halvern {

void Formatter<portmapper::pcpResponse>::Format(std::string& out, const portmapper::pcpResponse& r,
                                                const FormatSpec& spec) {
  // Both layouts take the same arguments in the same order, so a new field has to go into both
  // strings.
  const char* f = spec.plus_v ? "{OpCode:%d ResultCode:%v Lifetime:%d Epoch:%d}" : "{%d %v %d %d}";
  out += Sprintf(f, r.OpCode, r.ResultCode, r.Lifetime, r.Epoch);
}

}  // namespace halvern
