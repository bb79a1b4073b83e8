/*
 * Runs both sides of the handshake over a Handshake record that carries a running transcript hash
 * and a chaining key. The initiator goes through CreateInitiation, then ConsumeResponse; the
 * responder through DecryptInitiation, AcceptInitiation and CreateResponse; both end in
 * DeriveSessionKeys. Each side must mix the same values into hash and chaining key in the same
 * order, since one difference makes the next AEAD open fail. The state field enforces the order of
 * the later steps.
 */
#include "platform/wireguard/noise.h"

#include <cstring>

#include "platform/wireguard/crypto.h"

namespace halvern::wireguard {
namespace {

// Starting values shared by every handshake. chain_key is computed first because hash is taken
// over it.
struct Initial {
  uint8_t chain_key[32];
  uint8_t hash[32];
  Initial() {
    Hash(chain_key, {AsBytes(kConstruction)});
    Hash(hash, {Bytes(chain_key, 32), AsBytes(kIdentifier)});
  }
};
// A function-local static is built once, even when several threads arrive together.
const Initial& InitialState() {
  static const Initial init;
  return init;
}

// Replaces h with the hash of old h followed by data, so h depends on everything mixed so far and
// on its order.
void MixHash(uint8_t h[32], Bytes data) { Hash(h, {Bytes(h, 32), data}); }

void MixKey(uint8_t ck[32], Bytes data) { Kdf(ck, data, ck); }

// ck, k = KDF2(ck, dh(priv, pub)); false on a zero shared secret.
bool MixDH(uint8_t ck[32], uint8_t key[32], const Key& priv, const Key& pub) {
  uint8_t ss[32];
  if (!SharedSecret(ss, priv, pub)) return false;
  Kdf(ck, Bytes(ss, 32), ck, key);
  SecureZero(ss, sizeof ss);
  return true;
}

}  // namespace

// SecureZero rather than memset, because a compiler may drop a plain store to an object about to
// die.
StaticIdentity::~StaticIdentity() { SecureZero(private_key.data(), kKeySize); }

// Clear leaves the preshared key and the static-static secret in place for the next handshake, so
// they are wiped separately here.
Handshake::~Handshake() {
  Clear();
  SecureZero(preshared_key.data(), kKeySize);
  SecureZero(precomputed_static_static, sizeof precomputed_static_static);
}

ConsumedInitiation::~ConsumedInitiation() {
  SecureZero(hash, sizeof hash);
  SecureZero(chain_key, sizeof chain_key);
}

SessionKeys::~SessionKeys() {
  SecureZero(send.data(), kKeySize);
  SecureZero(recv.data(), kKeySize);
}

void Handshake::Clear() {
  SecureZero(hash, sizeof hash);
  SecureZero(chain_key, sizeof chain_key);
  SecureZero(local_ephemeral.data(), kKeySize);
  // The peer's ephemeral is a public key, so plain assignment is enough.
  remote_ephemeral = {};
  local_index = 0;
  remote_index = 0;
  state = HandshakeState::kZeroed;
}

// Depends on both the local private key and remote_static, so it must run again when either
// changes. All zeros marks failure, which CreateInitiation tests before doing anything else.
void Handshake::Precompute(const StaticIdentity& id) {
  if (!id.has_key || !SharedSecret(precomputed_static_static, id.private_key, remote_static)) {
    std::memset(precomputed_static_static, 0, sizeof precomputed_static_static);
  }
}

bool CreateInitiation(Handshake& hs, const StaticIdentity& id, uint32_t local_index, Time now,
                      MessageInitiation* out) {
  if (!id.has_key || IsZero(Bytes(hs.precomputed_static_static, 32))) return false;
  const Initial& init = InitialState();
  std::memcpy(hs.chain_key, init.chain_key, 32);
  std::memcpy(hs.hash, init.hash, 32);
  // The responder's public key opens the transcript; DecryptInitiation mixes in its own key here,
  // so an initiation made for another responder does not open.
  MixHash(hs.hash, Bytes(hs.remote_static));

  *out = MessageInitiation{};
  StoreLE32(out->type, kMessageInitiationType);
  StoreLE32(out->sender, local_index);
  hs.local_ephemeral = NewPrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral);
  std::memcpy(out->ephemeral, eph_pub.data(), kKeySize);
  MixKey(hs.chain_key, Bytes(eph_pub));
  MixHash(hs.hash, Bytes(eph_pub));

  uint8_t key[32];
  if (!MixDH(hs.chain_key, key, hs.local_ephemeral, hs.remote_static)) return false;
  // The hash as it stands before this ciphertext is the associated data; the ciphertext is mixed
  // in afterwards. The receiver has to keep that order too.
  AeadSeal(out->encrypted_static, key, 0, Bytes(id.public_key), Bytes(hs.hash, 32));
  MixHash(hs.hash, Bytes(out->encrypted_static, sizeof out->encrypted_static));

  // This replaces key, so the timestamp is sealed under a different key than the static key was
  // and the zero counter is not reused with one key.
  Kdf(hs.chain_key, Bytes(hs.precomputed_static_static, 32), hs.chain_key, key);
  auto ts = Tai64n(now);
  AeadSeal(out->encrypted_timestamp, key, 0, Bytes(ts), Bytes(hs.hash, 32));
  MixHash(hs.hash, Bytes(out->encrypted_timestamp, sizeof out->encrypted_timestamp));
  SecureZero(key, sizeof key);

  hs.local_index = local_index;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

// Touches no peer record, as the sender is unknown until its static key has been decrypted.
std::optional<ConsumedInitiation> DecryptInitiation(const MessageInitiation& msg, const StaticIdentity& id) {
  if (!id.has_key || LoadLE32(msg.type) != kMessageInitiationType) return std::nullopt;
  const Initial& init = InitialState();
  ConsumedInitiation c;
  std::memcpy(c.chain_key, init.chain_key, 32);
  std::memcpy(c.hash, init.hash, 32);
  MixHash(c.hash, Bytes(id.public_key));
  std::memcpy(c.remote_ephemeral.data(), msg.ephemeral, kKeySize);
  MixKey(c.chain_key, Bytes(c.remote_ephemeral));
  MixHash(c.hash, Bytes(c.remote_ephemeral));

  uint8_t key[32];
  if (!MixDH(c.chain_key, key, id.private_key, c.remote_ephemeral)) return std::nullopt;
  if (!AeadOpen(c.remote_static.data(), key, 0, Bytes(msg.encrypted_static, sizeof msg.encrypted_static),
                Bytes(c.hash, 32))) {
    return std::nullopt;
  }
  MixHash(c.hash, Bytes(msg.encrypted_static, sizeof msg.encrypted_static));

  // The static-static secret is computed afresh because the peer's precomputed one cannot be
  // looked up yet. Opening the timestamp with it shows that the sender holds the private half of
  // remote_static.
  if (!MixDH(c.chain_key, key, id.private_key, c.remote_static)) return std::nullopt;
  if (!AeadOpen(c.timestamp.data(), key, 0, Bytes(msg.encrypted_timestamp, sizeof msg.encrypted_timestamp),
                Bytes(c.hash, 32))) {
    return std::nullopt;
  }
  MixHash(c.hash, Bytes(msg.encrypted_timestamp, sizeof msg.encrypted_timestamp));
  SecureZero(key, sizeof key);
  c.sender = LoadLE32(msg.sender);
  return c;
}

bool AcceptInitiation(Handshake& hs, const ConsumedInitiation& c, Time now) {
  // TAI64N is big-endian, so byte order is time order.
  bool newer = std::memcmp(c.timestamp.data(), hs.last_timestamp.data(), kTimestampSize) > 0;
  // The limit is one second / 50 = 20 ms: an initiation 15 ms after the last accepted one is
  // refused even with a newer timestamp, one at 20 ms passes. A zero time means none was accepted
  // yet.
  bool flood = !hs.last_initiation_consumption.IsZero() &&
               now.Sub(hs.last_initiation_consumption) < kHandshakeInitiationRate;
  if (!newer || flood) return false;
  std::memcpy(hs.hash, c.hash, 32);
  std::memcpy(hs.chain_key, c.chain_key, 32);
  hs.remote_ephemeral = c.remote_ephemeral;
  hs.remote_index = c.sender;
  // Stored only on acceptance, so refused initiations neither advance the timestamp nor prolong
  // the rate limit. An equal timestamp is a replay and fails the test above.
  hs.last_timestamp = c.timestamp;
  hs.last_initiation_consumption = now;
  hs.state = HandshakeState::kInitiationConsumed;
  return true;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, MessageResponse* out) {
  // Success moves the state on, so one accepted initiation yields at most one response.
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  *out = MessageResponse{};
  StoreLE32(out->type, kMessageResponseType);
  StoreLE32(out->sender, local_index);
  StoreLE32(out->receiver, hs.remote_index);

  hs.local_ephemeral = NewPrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral);
  std::memcpy(out->ephemeral, eph_pub.data(), kKeySize);
  MixHash(hs.hash, Bytes(eph_pub));
  MixKey(hs.chain_key, Bytes(eph_pub));

  uint8_t ss[32];
  // Ephemeral-ephemeral first, then our ephemeral with their static key. ConsumeResponse reaches
  // the same two secrets from the opposite private keys, in this order.
  if (!SharedSecret(ss, hs.local_ephemeral, hs.remote_ephemeral)) return false;
  MixKey(hs.chain_key, Bytes(ss, 32));
  if (!SharedSecret(ss, hs.local_ephemeral, hs.remote_static)) return false;
  MixKey(hs.chain_key, Bytes(ss, 32));
  SecureZero(ss, sizeof ss);

  uint8_t tau[32], key[32];
  // The preshared key feeds three outputs: the next chaining key, tau for the transcript, and the
  // key for the empty seal.
  Kdf(hs.chain_key, Bytes(hs.preshared_key), hs.chain_key, tau, key);
  MixHash(hs.hash, Bytes(tau, 32));
  // With no plaintext the output is just the 16-byte tag, which proves that the responder derived
  // the same keys and transcript.
  AeadSeal(out->encrypted_nothing, key, 0, Bytes(), Bytes(hs.hash, 32));
  MixHash(hs.hash, Bytes(out->encrypted_nothing, sizeof out->encrypted_nothing));
  SecureZero(tau, sizeof tau);
  SecureZero(key, sizeof key);

  hs.local_index = local_index;
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const MessageResponse& msg) {
  if (hs.state != HandshakeState::kInitiationCreated || !id.has_key) return false;
  // Work on copies: a forged response then leaves hs untouched, and the genuine one can still be
  // accepted later.
  uint8_t hash[32], ck[32];
  std::memcpy(hash, hs.hash, 32);
  std::memcpy(ck, hs.chain_key, 32);
  Key remote_eph;
  std::memcpy(remote_eph.data(), msg.ephemeral, kKeySize);
  MixHash(hash, Bytes(remote_eph));
  MixKey(ck, Bytes(remote_eph));

  uint8_t ss[32];
  if (!SharedSecret(ss, hs.local_ephemeral, remote_eph)) return false;
  MixKey(ck, Bytes(ss, 32));
  if (!SharedSecret(ss, id.private_key, remote_eph)) return false;
  MixKey(ck, Bytes(ss, 32));
  SecureZero(ss, sizeof ss);

  uint8_t tau[32], key[32];
  Kdf(ck, Bytes(hs.preshared_key), ck, tau, key);
  MixHash(hash, Bytes(tau, 32));
  bool ok = AeadOpen(nullptr, key, 0, Bytes(msg.encrypted_nothing, sizeof msg.encrypted_nothing), Bytes(hash, 32));
  SecureZero(tau, sizeof tau);
  SecureZero(key, sizeof key);
  if (!ok) return false;
  MixHash(hash, Bytes(msg.encrypted_nothing, sizeof msg.encrypted_nothing));

  std::memcpy(hs.hash, hash, 32);
  std::memcpy(hs.chain_key, ck, 32);
  hs.remote_index = LoadLE32(msg.sender);
  hs.remote_ephemeral = remote_eph;
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

// Works once per handshake: Clear resets the state to kZeroed, so a second call returns nothing.
std::optional<SessionKeys> DeriveSessionKeys(Handshake& hs) {
  SessionKeys k;
  if (hs.state == HandshakeState::kResponseConsumed) {
    k.initiator = true;
    Kdf(hs.chain_key, Bytes(), k.send.data(), k.recv.data());
  } else if (hs.state == HandshakeState::kResponseCreated) {
    k.initiator = false;
    // Outputs are swapped against the initiator's branch: the first is the initiator's sending key
    // and hence the responder's receiving key.
    Kdf(hs.chain_key, Bytes(), k.recv.data(), k.send.data());
  } else {
    return std::nullopt;
  }
  // The indices must be copied before Clear, which zeroes them.
  k.local_index = hs.local_index;
  k.remote_index = hs.remote_index;
  hs.Clear();
  return k;
}

}  // namespace halvern::wireguard
