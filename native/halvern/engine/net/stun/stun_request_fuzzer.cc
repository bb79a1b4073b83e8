// Parses arbitrary bytes as our own binding request: no crash, and whatever
// is accepted is exactly what Request builds for its transaction ID (extra
// attributes aside, the ID and fingerprint must hold).
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const auto tx = stun::ParseBindingRequest({data, size});
  if (tx.ok()) {
    HV_CHECK(stun::Is({data, size}), "an accepted request is STUN");
    const auto again = stun::ParseBindingRequest(stun::Request(*tx));
    HV_CHECK(again.ok() && *again == *tx, "a rebuilt request parses to the same ID");
  }
  return 0;
}
