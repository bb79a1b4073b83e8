/*
 * Seals and opens records with an OpenSSL context that is keyed once and given a fresh nonce for
 * each record. Seal and Open both begin with StartRecord, which turns the counter into the nonce
 * or refuses once the counter is spent. Both ends must process the same records in the same order,
 * because the counter is not sent along.
 */
#include "control/controlbase/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>

#include "base/sprintf.h"
#include "control/controlbase/messages.h"

namespace halvern::controlbase {

void RecordCipher::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

Result<RecordCipher> RecordCipher::New(std::span<const uint8_t, 32> key, Direction dir) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const int enc = dir == Direction::kSeal ? 1 : 0;
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Errorf("constructing AEAD: OpenSSL error %d", ERR_get_error());
  }
  return RecordCipher(ctx, dir);
}

RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

bool RecordCipher::StartRecord() {
  if (counter_ == std::numeric_limits<uint64_t>::max()) return false;
  uint8_t nonce[12] = {};
  // Big-endian into bytes 4 to 11: counter 258 gives nonce[10] = 1 and nonce[11] = 2, the rest
  // zero.
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter_ >> (56 - 8 * i));
  const int enc = dir_ == Direction::kSeal ? 1 : 0;
  // The null cipher and key keep those set in New; only the nonce changes.
  HV_CHECK(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, enc) == 1, "chacha20-poly1305 nonce");
  return true;
}

Error RecordCipher::Seal(std::span<const uint8_t> plaintext, uint8_t* out) {
  if (!StartRecord()) return errCipherExhausted();
  int n = 0;
  if (!plaintext.empty()) EVP_CipherUpdate(ctx_.get(), out, &n, plaintext.data(), int(plaintext.size()));
  EVP_CipherFinal_ex(ctx_.get(), out + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plaintext.size());
  counter_++;
  return Error();
}

Error RecordCipher::Open(std::span<const uint8_t> ciphertext, uint8_t* out) {
  if (!StartRecord()) return errCipherExhausted();
  // Counted before any check, so a short or forged record uses up its nonce too.
  counter_++;
  if (ciphertext.size() < kTagSize) return ErrMessageAuthentication();
  const size_t len = ciphertext.size() - kTagSize;
  EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<uint8_t*>(ciphertext.data() + len));
  int n = 0;
  if (len > 0) EVP_CipherUpdate(ctx_.get(), out, &n, ciphertext.data(), int(len));
  // The tag is checked only here, after out was written, so on failure the bytes in out must not
  // be used.
  if (EVP_CipherFinal_ex(ctx_.get(), out + len, &n) != 1) return ErrMessageAuthentication();
  return Error();
}

}  // namespace halvern::controlbase
