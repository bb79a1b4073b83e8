// File: qka/state.h
//
// State: what a chain of network-lock updates amounts to: the trusted keys,
// the disablement values that can switch the lock off, and the two IDs of
// the lock instance. A state is a value; deriving a new one never changes
// the old, so computed states can be cached and shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qka/aum_hash.h"
#include "qka/key.h"
#include "util/cbor/cbor.h"

namespace halvern::qka {

struct AUM;

// The Argon2i salt of DisablementKDF. Every node and every tool that derives
// disablement values for a corvnet must use exactly these 39 bytes, e.g.
//   printf %s "$secret" | argon2 velmora/corvnet-lock/disablement-salt/1 -i -t 4 -k 16384 -p 4 -l 32 -r
inline constexpr std::string_view disablementSalt = "velmora/corvnet-lock/disablement-salt/1";
static_assert(disablementSalt.size() == 39);

inline constexpr size_t kMaxDisablementValues = 32;
inline constexpr size_t kMaxStateKeys = 512;

// "key not found".
const Error& ErrNoSuchKey();

struct State {
  std::optional<AUMHash> LastAUMHash;  // absent in the empty state and in a checkpoint's
  std::vector<std::vector<uint8_t>> DisablementValues;
  std::vector<qka::Key> Keys;  // in the order they were added
  uint64_t StateID1 = 0;
  uint64_t StateID2 = 0;

  // A copy of the key whose ID equals id, or ErrNoSuchKey.
  Result<qka::Key> GetKey(std::span<const uint8_t> id) const;
  State Clone() const { return *this; }
  State cloneForUpdate(const AUM& update) const;
  bool parentMatches(const AUM& update) const;
  // The state after a verified update; this state is unchanged.
  Result<State> applyVerifiedAUM(const AUM& update) const;
  // The rules for a state carried by a checkpoint update.
  Error staticValidateCheckpoint() const;
  // Whether secret derives to one of DisablementValues.
  bool checkDisablement(std::span<const uint8_t> secret) const;

  void Encode(cbor::Writer& w) const;
  Error Decode(const cbor::Item& it);
  std::vector<uint8_t> Serialize() const;
  Error Unserialize(std::span<const uint8_t> data);

  friend bool operator==(const State&, const State&) = default;
};

// Argon2i (version 0x13) of secret with disablementSalt: 4 passes, 16 MiB,
// 4 lanes, 32 bytes.
std::array<uint8_t, 32> DisablementKDF(std::span<const uint8_t> secret);

}  // namespace halvern::qka
