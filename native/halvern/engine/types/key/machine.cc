/*
 * Creates, derives, compares and converts Curve25519 machine key pairs. NewMachine fills a private
 * key with clamped random bytes, Public computes the matching MachinePublic from it, and both
 * halves are written and read as prefixed hex through appendHexKey and parseHex. Public keys use
 * ordinary comparison, while private keys are compared in constant time and wiped on destruction.
 */
#include "types/key/machine.h"

#include <sodium.h>

#include <cstring>

#include "base/check.h"
#include "types/key/util.h"

namespace halvern::key {
namespace {
constexpr std::string_view kMachinePrivateHexPrefix = "privkey:";
constexpr std::string_view kMachinePublicHexPrefix = "mkey:";
}  // namespace

bool MachinePublic::IsZero() const { return k_ == std::array<uint8_t, 32>{}; }

std::string MachinePublic::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void MachinePublic::AppendText(std::string& out) const { appendHexKey(out, kMachinePublicHexPrefix, k_); }

Error MachinePublic::UnmarshalText(std::string_view text) { return parseHex(k_, text, kMachinePublicHexPrefix); }

std::string MachinePublic::ShortString() const { return debug32(k_); }

size_t MachinePublic::Hash() const {
  // The view carries an explicit length, so a zero byte inside the key does not cut the hash
  // short.
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k_.data()), k_.size()));
}

MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw) {
  HV_CHECK(raw.size() == 32, "input has wrong size");
  MachinePublic k;
  std::memcpy(k.k_.data(), raw.data(), 32);
  return k;
}

Result<MachinePublic> ParseMachinePublicUntyped(std::string_view hex) {
  std::array<uint8_t, 32> raw;
  // raw starts uninitialized; it is used only after parseHex has succeeded and filled all 32
  // bytes.
  HV_RETURN_IF_ERROR(parseHex(raw, hex, ""));
  return MachinePublicFromRaw32(raw);
}

MachinePrivate::~MachinePrivate() { Wipe(k_); }

MachinePrivate NewMachine() {
  MachinePrivate k;
  rand(k.k_);
  clamp25519Private(k.k_);
  return k;
}

bool MachinePrivate::IsZero() const { return ConstantTimeIsZero(k_); }

bool MachinePrivate::Equal(const MachinePrivate& o) const { return ConstantTimeEqual(k_, o.k_); }

MachinePublic MachinePrivate::Public() const {
  // A default-constructed key is all zeros and is refused here. NewMachine never returns such a
  // key, because clamping sets a bit in byte 31.
  if (IsZero()) Fatal("can't take the public key of a zero MachinePrivate");
  EnsureCrypto();
  std::array<uint8_t, 32> pub;
  crypto_scalarmult_curve25519_base(pub.data(), k_.data());
  return MachinePublicFromRaw32(pub);
}

std::string MachinePrivate::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void MachinePrivate::AppendText(std::string& out) const { appendHexKey(out, kMachinePrivateHexPrefix, k_); }

Error MachinePrivate::UnmarshalText(std::string_view text) { return parseHex(k_, text, kMachinePrivateHexPrefix); }

}  // namespace halvern::key
