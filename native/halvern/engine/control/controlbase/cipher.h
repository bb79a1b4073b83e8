// File: control/controlbase/cipher.h
//
// `RecordCipher`: ChaCha20-Poly1305 for one direction of the channel, keyed
// once, with the record nonce: 4 zero bytes, then a 64-bit counter in
// big-endian order that starts at zero and moves by one per record, also
// when opening fails. The last counter value used is 2^64 - 2. One OpenSSL
// context per direction, used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace halvern::controlbase {

class RecordCipher {
 public:
  enum class Direction { kSeal, kOpen };
  // Fails with "constructing AEAD: ..." when OpenSSL refuses the context.
  static Result<RecordCipher> New(std::span<const uint8_t, 32> key, Direction dir);

  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();

  // Seals `plaintext` into `out` (plaintext.size() + 16 bytes; out may start
  // where plaintext does). errCipherExhausted() once the counter is spent.
  Error Seal(std::span<const uint8_t> plaintext, uint8_t* out);
  // Opens `ciphertext` (tag included) into `out` (16 bytes fewer; in place
  // allowed). errCipherExhausted() once the counter is spent,
  // ErrMessageAuthentication() for a record that does not authenticate.
  Error Open(std::span<const uint8_t> ciphertext, uint8_t* out);

  uint64_t counter() const { return counter_; }
  void SetCounterForTest(uint64_t c) { counter_ = c; }

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  RecordCipher(EVP_CIPHER_CTX* ctx, Direction dir) : ctx_(ctx), dir_(dir) {}
  // Sets the nonce of the current counter; false when it is spent.
  bool StartRecord();

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  Direction dir_;
  uint64_t counter_ = 0;
};

}  // namespace halvern::controlbase
