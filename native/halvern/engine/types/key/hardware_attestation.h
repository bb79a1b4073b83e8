// File: types/key/hardware_attestation.h
//
// Hardware attestation keys: keys held by a platform's secure hardware. This
// platform supplies none, so NewHardwareAttestationKey and
// NewEmptyHardwareAttestationKey always return ErrUnsupported() and every
// attestation public key the node sends is zero.
//
//   HardwareAttestationPublic text: "hwattestpub:" + 130 hex digits (an
//   uncompressed P-256 point); the zero key's MarshalText is empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::key {

// The public half of a platform key as the platform reports it.
struct PlatformPublicKey {
  bool is_ecdsa = false;
  // SEC 1 uncompressed encoding (0x04 || X || Y) of an ECDSA key.
  std::vector<uint8_t> uncompressed;
};

// A signer held by secure hardware, with a JSON form for the persisted node
// identity.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;
  virtual std::unique_ptr<HardwareAttestationKey> Clone() const = 0;
  virtual Error Close() = 0;
  virtual bool IsZero() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual PlatformPublicKey Public() const = 0;
  virtual Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest) = 0;
  virtual Error UnmarshalJSON(std::string_view json) = 0;
};

// ErrUnsupported() on this platform.
Result<std::unique_ptr<HardwareAttestationKey>> NewHardwareAttestationKey();
Result<std::unique_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey();

class HardwareAttestationPublic {
 public:
  static constexpr std::string_view kTypeName = "key.HardwareAttestationPublic";

  HardwareAttestationPublic() = default;

  // Constant time over 65 bytes.
  bool Equal(const HardwareAttestationPublic& o) const;
  bool IsZero() const { return k_ == std::array<uint8_t, 65>{}; }
  // Empty for the zero key.
  std::string MarshalText() const;
  // Appends the prefixed form, also for the zero key.
  void AppendText(std::string& out) const;
  std::string String() const { return MarshalText(); }
  // The empty text gives the zero key; anything else must be the prefixed
  // form of a point on P-256. On error the key is unchanged.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const HardwareAttestationPublic& a, const HardwareAttestationPublic& b) {
    return a.Equal(b);
  }

 private:
  friend HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);
  std::array<uint8_t, 65> k_{};
};

// The zero key for nullptr; aborts when the key is not an uncompressed P-256
// ECDSA key.
HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);

}  // namespace halvern::key
