/*
 * Reads, writes and checks attestation public keys, while both functions that would supply a
 * hardware key report it as unsupported. Key bytes come either from text, which must pass the hex
 * parser and then the curve check, or from a platform key, whose type and length are checked
 * before the copy. Bad text gives an error; a platform key of the wrong kind aborts.
 */
#include "types/key/hardware_attestation.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "base/check.h"
#include "types/key/util.h"

namespace halvern::key {
namespace {

constexpr std::string_view kHardwareAttestPublicHexPrefix = "hwattestpub:";

// Whether b is the uncompressed encoding of a point on P-256 (not infinity).
Error CheckP256Point(const std::array<uint8_t, 65>& b) {
  // OpenSSL also reads hybrid points, which start with 0x06 or 0x07 and are 65 bytes long too, so
  // the length alone does not settle the form.
  if (b[0] != 0x04) return Error::New("invalid P-256 public key: not an uncompressed point");
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(group ? EC_POINT_new(group.get()) : nullptr,
                                                            &EC_POINT_free);
  HV_CHECK(group && point, "P-256 group unavailable");
  if (EC_POINT_oct2point(group.get(), point.get(), b.data(), b.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    return Error::New("invalid P-256 public key: point not on curve");
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<HardwareAttestationKey>> NewHardwareAttestationKey() { return ErrUnsupported(); }

Result<std::unique_ptr<HardwareAttestationKey>> NewEmptyHardwareAttestationKey() { return ErrUnsupported(); }

bool HardwareAttestationPublic::Equal(const HardwareAttestationPublic& o) const {
  return ConstantTimeEqual(k_, o.k_);
}

std::string HardwareAttestationPublic::MarshalText() const {
  // The prefixed form of 65 zero bytes would fail CheckP256Point when read back, so the zero key
  // is written as empty text, which UnmarshalText turns into zero again.
  if (IsZero()) return std::string();
  std::string out;
  AppendText(out);
  return out;
}

void HardwareAttestationPublic::AppendText(std::string& out) const {
  appendHexKey(out, kHardwareAttestPublicHexPrefix, k_);
}

Error HardwareAttestationPublic::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    k_ = {};
    return Error();
  }
  // Parsed into a local array so that k_ changes only after both checks pass.
  std::array<uint8_t, 65> b;
  HV_RETURN_IF_ERROR(parseHex(b, text, kHardwareAttestPublicHexPrefix));
  HV_RETURN_IF_ERROR(CheckP256Point(b));
  k_ = b;
  return Error();
}

HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k) {
  HardwareAttestationPublic out;
  if (k == nullptr) return out;
  const PlatformPublicKey pub = k->Public();
  if (!pub.is_ecdsa) Fatal("hardware attestation key is not ECDSA");
  if (pub.uncompressed.size() != out.k_.size()) Fatal("hardware attestation key is not uncompressed ECDSA P-256");
  std::memcpy(out.k_.data(), pub.uncompressed.data(), out.k_.size());
  return out;
}

}  // namespace halvern::key
