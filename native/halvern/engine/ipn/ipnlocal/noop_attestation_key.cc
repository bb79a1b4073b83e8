/*
 * Clone returns another key of the same stateless kind, so a copy still reports IsZero, while
 * Public and Sign end the process through Fatal and never return a value.
 */
#include "ipn/ipnlocal/noop_attestation_key.h"

#include "base/check.h"

namespace halvern::ipnlocal {

std::unique_ptr<key::HardwareAttestationKey> NoopAttestationKey::Clone() const {
  return std::make_unique<NoopAttestationKey>();
}

key::PlatformPublicKey NoopAttestationKey::Public() const {
  Fatal("noopAttestationKey.Public should not be called; missing IsZero check somewhere?");
}

Result<std::vector<uint8_t>> NoopAttestationKey::Sign(std::span<const uint8_t>) {
  Fatal("noopAttestationKey.Sign should not be called; missing IsZero check somewhere?");
}

}  // namespace halvern::ipnlocal
