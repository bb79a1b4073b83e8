// File: qka/aum.h
//
// AUM: one authority update of the network lock. Updates form a chain by
// naming their parent's hash; applying them in order yields the State.
// Encoded as canonical CBOR (keys 1-7 and 23); the hash covers the
// signatures, the signature hash does not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sprintf.h"
#include "qka/aum_hash.h"
#include "qka/key.h"
#include "qka/state.h"
#include "types/qkatype/qkatype.h"
#include "util/cbor/cbor.h"

namespace halvern::qka {

enum class AUMKind : uint8_t {
  kInvalid = 0,
  kAddKey = 1,
  kRemoveKey = 2,
  kNoOp = 3,
  kUpdateKey = 4,
  kCheckpoint = 5,
};

// "invalid", "add-key", "remove-key", "no-op", "update-key", "checkpoint",
// or "AUM?<n>".
std::string AUMKindString(AUMKind k);

// The parent named by an update: absent in a genesis update, which is not
// the same as present and empty.
class PrevAUMHash {
 public:
  PrevAUMHash() = default;
  explicit PrevAUMHash(std::vector<uint8_t> b) : b_(std::move(b)) {}
  explicit PrevAUMHash(const AUMHash& h) : b_(std::vector<uint8_t>(h.bytes().begin(), h.bytes().end())) {}

  bool present() const { return b_.has_value(); }
  // Empty when absent.
  std::span<const uint8_t> bytes() const { return b_ ? std::span<const uint8_t>(*b_) : std::span<const uint8_t>(); }
  // Base 32 without padding of the bytes.
  std::string String() const;

  friend bool operator==(const PrevAUMHash&, const PrevAUMHash&) = default;

 private:
  std::optional<std::vector<uint8_t>> b_;
};

struct AUM {
  AUMKind MessageKind = AUMKind::kInvalid;
  qka::PrevAUMHash PrevAUMHash;
  std::optional<qka::Key> Key;
  std::optional<qkatype::KeyID> KeyID;
  std::optional<qka::State> State;
  std::optional<uint64_t> Votes;
  std::optional<std::map<std::string, std::string>> Meta;
  std::vector<qkatype::Signature> Signatures;

  std::vector<uint8_t> Serialize() const;
  // On error the update is unchanged.
  Error Unserialize(std::span<const uint8_t> data);
  // As a nested record of another map.
  void Encode(cbor::Writer& w) const;
  Error Decode(const cbor::Item& it);
  AUMHash Hash() const;
  qkatype::AUMSigHash SigHash() const;
  // The parent's hash when PrevAUMHash holds at least one byte: its first
  // 32 bytes, zero-padded.
  std::optional<AUMHash> Parent() const;
  Error StaticValidate() const;
  // The votes of the distinct trusted keys that signed.
  uint64_t Weight(const qka::State& state) const;

  friend bool operator==(const AUM&, const AUM&) = default;
};

}  // namespace halvern::qka

namespace halvern {

// %v and %+v: every field with its name.
template <>
struct Formatter<qka::AUM> {
  static void Format(std::string& out, const qka::AUM& a, const FormatSpec& spec);
};

}  // namespace halvern
