// File: ipn/ipnlocal/noop_attestation_key.h
//
// The hardware attestation key that stands for "no key", so state saved by
// a build with such keys still loads here. Asking it for a public key or a
// signature means a missing IsZero check and stops the process.
#pragma once

#include <memory>

#include "types/key/hardware_attestation.h"

namespace halvern::ipnlocal {

class NoopAttestationKey final : public key::HardwareAttestationKey {
 public:
  std::unique_ptr<key::HardwareAttestationKey> Clone() const override;
  Error Close() override { return Error(); }
  bool IsZero() const override { return true; }
  // No bytes: the key is left out of what is saved.
  Result<std::string> MarshalJSON() const override { return std::string(); }
  key::PlatformPublicKey Public() const override;
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest) override;
  Error UnmarshalJSON(std::string_view) override { return Error(); }
};

}  // namespace halvern::ipnlocal
