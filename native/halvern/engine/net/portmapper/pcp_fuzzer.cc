// Reads arbitrary bytes as a PCP map answer: no crash, and an accepted
// answer's lifetimes are ordered and its nonce is the datagram's.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/check.h"
#include "net/portmapper/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::portmapper;
  if (size >= kPCPHeaderSize) (void)ParsePCPHeader({data, size});
  Time now = Time::Unix(1700000000, 0);
  auto m = ParsePCPMapResponse({data, size}, now);
  if (!m.ok()) return 0;
  HV_CHECK(!m->renewAfter.After(m->goodUntil) && !m->renewAfter.Before(now), "lifetimes out of order");
  HV_CHECK(std::memcmp(m->nonce.data(), data + 24, m->nonce.size()) == 0, "nonce");
  HV_CHECK(!m->external.addr().Is4In6(), "mapped address kept as IPv6");
  return 0;
}
