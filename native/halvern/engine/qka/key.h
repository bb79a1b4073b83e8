// File: qka/key.h
//
// Key: one signing key that the network lock trusts. It may sign updates
// and node-key signatures; its votes weigh its signatures when competing
// updates are chosen between. Its ID is derived, never stored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "types/qkatype/qkatype.h"
#include "util/cbor/cbor.h"

namespace halvern::qka {

enum class KeyKind : uint8_t {
  kInvalid = 0,
  k25519 = 1,  // Public holds a 32-byte Ed25519 public key
};

// "invalid", "25519", or "Key?<n>".
std::string KeyKindString(KeyKind k);

inline constexpr uint64_t kMaxKeyVotes = 4096;
inline constexpr size_t kMaxKeyMetaBytes = 512;

struct Key {
  KeyKind Kind = KeyKind::kInvalid;
  uint64_t Votes = 0;
  std::vector<uint8_t> Public;
  std::map<std::string, std::string> Meta;

  // For kind 25519 the public key bytes as they are (no length check).
  Result<qkatype::KeyID> ID() const;
  Key Clone() const { return *this; }
  Error StaticValidate() const;

  void Encode(cbor::Writer& w) const;
  Error Decode(const cbor::Item& it);
  std::vector<uint8_t> Serialize() const;
  Error Unserialize(std::span<const uint8_t> data);

  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace halvern::qka
