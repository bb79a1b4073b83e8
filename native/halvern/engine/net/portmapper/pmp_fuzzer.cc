// Reads arbitrary bytes as a NAT-PMP answer: no crash, and what is accepted
// keeps the size rules of its opcode.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/portmapper/pmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::portmapper;
  auto r = ParsePMPResponse({data, size});
  if (!r) return 0;
  HV_CHECK(size >= kPMPPublicAddrReplySize && data[0] == kPMPVersion, "accepted a short or foreign datagram");
  if (r->OpCode == kPMPOpReply + kPMPOpMapUDP) HV_CHECK(size == kPMPMapReplySize, "map answer size");
  if (r->OpCode == kPMPOpReply + kPMPOpMapPublicAddr) HV_CHECK(size == kPMPPublicAddrReplySize, "address size");
  if (r->PublicAddr.IsValid()) HV_CHECK(r->PublicAddr.Is4() && !r->PublicAddr.IsUnspecified(), "public address");
  return 0;
}
