// Parses arbitrary bytes as a binding response: no crash, and a success
// carries a valid address in its plain (unmapped) form.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const stun::ParsedResponse r = stun::ParseResponse({data, size});
  if (!r.err) {
    HV_CHECK(r.addr.IsValid(), "a parsed response has an address");
    HV_CHECK(!r.addr.addr().Is4In6(), "mapped IPv4 comes back plain");
  }
  return 0;
}
