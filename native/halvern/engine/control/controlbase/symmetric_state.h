// File: control/controlbase/symmetric_state.h
//
// The Noise symmetric state of one handshake (`symmetricState`), with a
// one-shot cipher (`singleUseCHP`) in place of a cipher state with a
// counter: every key the handshake derives seals or opens exactly one
// message, always with the all-zero nonce. Misuse is a programming error and
// stops the program; no network input reaches those paths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "control/controlbase/cipher.h"
#include "platform/wireguard/messages.h"

namespace halvern::controlbase {

using Hash32 = std::array<uint8_t, 32>;

class singleUseCHP {
 public:
  explicit singleUseCHP(const wireguard::Key& key) : key_(key) {}
  singleUseCHP(singleUseCHP&& o) noexcept : key_(o.key_), used_(std::exchange(o.used_, true)) {}
  singleUseCHP(const singleUseCHP&) = delete;
  ~singleUseCHP();

  // dst: plaintext.size() + 16 bytes.
  void Seal(uint8_t* dst, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
  // dst: ciphertext.size() - 16 bytes. ErrMessageAuthentication() when the
  // tag does not match.
  Error Open(uint8_t* dst, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad);

 private:
  void Use();
  wireguard::Key key_;
  bool used_ = false;
};

class symmetricState {
 public:
  symmetricState() = default;
  symmetricState(const symmetricState&) = delete;
  symmetricState& operator=(const symmetricState&) = delete;
  ~symmetricState();

  void Initialize();
  void MixHash(std::span<const uint8_t> data);
  // "computing X25519: %w" for a low-order public key.
  Result<singleUseCHP> MixDH(const wireguard::Key& priv, const wireguard::Key& pub);
  // ciphertext: exactly plaintext.size() + 16 bytes.
  void EncryptAndHash(singleUseCHP& cipher, std::span<uint8_t> ciphertext, std::span<const uint8_t> plaintext);
  // "plaintext is wrong size for given ciphertext", or the cipher's error.
  Error DecryptAndHash(singleUseCHP& cipher, std::span<uint8_t> plaintext, std::span<const uint8_t> ciphertext);
  // Finishes the state; the first cipher is the initiator's sending one.
  Result<std::pair<RecordCipher, RecordCipher>> Split(RecordCipher::Direction first, RecordCipher::Direction second);

  // Stops the program when the state is finished.
  void CheckUsable() const;
  void MarkFinished() { finished_ = true; }
  const Hash32& h() const { return h_; }

 private:
  bool finished_ = false;
  Hash32 h_{};
  Hash32 ck_{};
};

}  // namespace halvern::controlbase
