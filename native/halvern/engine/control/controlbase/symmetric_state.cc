/*
 * Keeps the running hash and the chaining key of one handshake. MixHash absorbs message bytes,
 * MixDH turns a shared secret into a new chaining key and a one-message cipher, and EncryptAndHash
 * and DecryptAndHash use that cipher with the current hash as associated data. Both ends must make
 * matching calls in the same order, starting with Initialize, or the next tag does not verify.
 * Split ends the state.
 */
#include "control/controlbase/symmetric_state.h"

#include "base/check.h"
#include "base/sprintf.h"
#include "control/controlbase/messages.h"
#include "platform/wireguard/crypto.h"

namespace halvern::controlbase {
namespace {

const Error& ErrLowOrderPoint() {
  static const Error& e = *new Error(Error::New("X25519 result is all zero (low-order public key)"));
  return e;
}

}  // namespace

// A move copies the key, so the moved-from object wipes its own copy here too.
singleUseCHP::~singleUseCHP() { wireguard::SecureZero(key_.data(), key_.size()); }

void singleUseCHP::Use() {
  // The nonce is fixed at 0, so a second message under this key would repeat it. A moved-from
  // cipher counts as used as well.
  if (used_) Fatal("Attempted reuse of singleUseAEAD");
  used_ = true;
}

void singleUseCHP::Seal(uint8_t* dst, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) {
  Use();
  wireguard::AeadSeal(dst, key_.data(), 0, plaintext, ad);
}

Error singleUseCHP::Open(uint8_t* dst, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) {
  // Counts as the one use even when the tag then fails.
  Use();
  if (!wireguard::AeadOpen(dst, key_.data(), 0, ciphertext, ad)) return ErrMessageAuthentication();
  return Error();
}

symmetricState::~symmetricState() { wireguard::SecureZero(ck_.data(), ck_.size()); }

void symmetricState::CheckUsable() const {
  if (finished_) Fatal("attempted to use symmetricState after Split was called");
}

void symmetricState::Initialize() {
  CheckUsable();
  // The protocol name is longer than a hash, so it is hashed.
  wireguard::Hash(h_.data(), {wireguard::AsBytes(kProtocolName)});
  ck_ = h_;
}

void symmetricState::MixHash(std::span<const uint8_t> data) {
  CheckUsable();
  wireguard::Hash(h_.data(), {h_, data});
}

Result<singleUseCHP> symmetricState::MixDH(const wireguard::Key& priv, const wireguard::Key& pub) {
  CheckUsable();
  uint8_t shared[32];
  if (!wireguard::SharedSecret(shared, priv, pub)) return Errorf("computing X25519: %w", ErrLowOrderPoint());
  wireguard::Key k;
  // The old chaining key goes in and its successor replaces it, so k depends on every earlier
  // secret too.
  wireguard::Kdf(ck_.data(), shared, ck_.data(), k.data());
  wireguard::SecureZero(shared, sizeof shared);
  singleUseCHP cipher(k);
  wireguard::SecureZero(k.data(), k.size());
  return cipher;
}

void symmetricState::EncryptAndHash(singleUseCHP& cipher, std::span<uint8_t> ciphertext,
                                    std::span<const uint8_t> plaintext) {
  CheckUsable();
  if (ciphertext.size() != plaintext.size() + kTagSize) Fatal("ciphertext is wrong size for given plaintext");
  // The associated data is the hash before this ciphertext; mixing first would leave the peer
  // unable to verify the tag.
  cipher.Seal(ciphertext.data(), plaintext, h_);
  MixHash(ciphertext);
}

Error symmetricState::DecryptAndHash(singleUseCHP& cipher, std::span<uint8_t> plaintext,
                                     std::span<const uint8_t> ciphertext) {
  CheckUsable();
  if (ciphertext.size() != plaintext.size() + kTagSize) {
    return Error::New("plaintext is wrong size for given ciphertext");
  }
  // On failure the ciphertext is not mixed in and the hash stays as it was.
  HV_RETURN_IF_ERROR(cipher.Open(plaintext.data(), ciphertext, h_));
  MixHash(ciphertext);
  return Error();
}

Result<std::pair<RecordCipher, RecordCipher>> symmetricState::Split(RecordCipher::Direction first,
                                                                    RecordCipher::Direction second) {
  CheckUsable();
  // Set before anything can fail, so a failed Split also leaves the state finished.
  finished_ = true;
  wireguard::Key k1, k2;
  wireguard::Kdf(ck_.data(), {}, k1.data(), k2.data());
  Result<RecordCipher> c1 = RecordCipher::New(k1, first);
  Result<RecordCipher> c2 = RecordCipher::New(k2, second);
  wireguard::SecureZero(k1.data(), k1.size());
  wireguard::SecureZero(k2.data(), k2.size());
  if (!c1.ok()) return Errorf("constructing AEAD c1: %w", c1.error());
  if (!c2.ok()) return Errorf("constructing AEAD c2: %w", c2.error());
  return std::pair<RecordCipher, RecordCipher>(std::move(*c1), std::move(*c2));
}

}  // namespace halvern::controlbase
