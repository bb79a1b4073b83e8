// File: platform/wireguard/noise.h
//
// The Noise_IKpsk2 handshake as WireGuard runs it: pure functions over a
// per-peer `Handshake` record; the caller serialises access (the peer's lock)
// and fills in mac1/mac2 (cookie.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/time.h"
#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

// Records holding secrets wipe them when destroyed, so copies made on the way
// (identity snapshots, derived keys) do not linger in freed memory.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool has_key = false;

  StaticIdentity() = default;
  StaticIdentity(const StaticIdentity&) = default;
  StaticIdentity& operator=(const StaticIdentity&) = default;
  ~StaticIdentity();
};

enum class HandshakeState : uint8_t {
  kZeroed,
  kInitiationCreated,
  kInitiationConsumed,
  kResponseCreated,
  kResponseConsumed,
};

struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  uint8_t hash[32] = {};
  uint8_t chain_key[32] = {};
  Key preshared_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  Key remote_static{};
  uint8_t precomputed_static_static[32] = {};  // DH(our static, their static); zero: unusable
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  std::array<uint8_t, kTimestampSize> last_timestamp{};
  Time last_initiation_consumption;
  Time last_sent_handshake;

  Handshake() = default;
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  ~Handshake();

  // Forgets the session secrets (keeps the static material and replay state).
  void Clear();
  // Recomputes the static-static secret for a new local key.
  void Precompute(const StaticIdentity& id);
};

// What an initiation reveals before its peer is known.
struct ConsumedInitiation {
  Key remote_static{};
  Key remote_ephemeral{};
  uint32_t sender = 0;
  std::array<uint8_t, kTimestampSize> timestamp{};
  uint8_t hash[32] = {};
  uint8_t chain_key[32] = {};

  ConsumedInitiation() = default;
  ConsumedInitiation(const ConsumedInitiation&) = default;
  ConsumedInitiation& operator=(const ConsumedInitiation&) = default;
  ~ConsumedInitiation();
};

// Fills `out` (all but the macs) and moves `hs` to kInitiationCreated.
bool CreateInitiation(Handshake& hs, const StaticIdentity& id, uint32_t local_index, Time now,
                      MessageInitiation* out);
// Decrypts the initiator's static key and timestamp; nothing when it fails.
std::optional<ConsumedInitiation> DecryptInitiation(const MessageInitiation& msg, const StaticIdentity& id);
// Accepts a decrypted initiation into the peer's record after the replay and
// flood checks; false when the timestamp is not newer or too frequent.
bool AcceptInitiation(Handshake& hs, const ConsumedInitiation& c, Time now);
// Fills `out` (all but the macs) and moves `hs` to kResponseCreated.
bool CreateResponse(Handshake& hs, uint32_t local_index, MessageResponse* out);
// Checks a response against an initiation we sent; moves `hs` to kResponseConsumed.
bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const MessageResponse& msg);

// Transport keys of a finished handshake, in our direction; clears `hs`.
struct SessionKeys {
  Key send{};
  Key recv{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};
std::optional<SessionKeys> DeriveSessionKeys(Handshake& hs);

}  // namespace halvern::wireguard
