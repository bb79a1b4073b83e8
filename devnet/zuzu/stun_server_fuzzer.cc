// Answers arbitrary datagrams: no crash; an answer is a binding success of
// the request's transaction that our own STUN parser reads back to the
// sender's address.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "devnet/zuzu/stun_server.h"
#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static const netip::AddrPort from = netip::MustParseAddrPort("[2001:db8::1]:4242");
  auto resp = devzuzu::STUNBindingResponse({data, size}, from);
  if (!resp) return 0;
  stun::ParsedResponse r = stun::ParseResponse(*resp);
  HV_CHECK(!r.err && r.addr == from, "an answer carries the sender's address");
  HV_CHECK(std::equal(r.tx.begin(), r.tx.end(), data + 8), "an answer carries the request's transaction");
  return 0;
}
