/*
 * Implements the protocol's primitives on OpenSSL (BLAKE2s and the packet cipher) and libsodium
 * (cookie cipher, X25519, random numbers, wiping). Kdf is built on Hmac, which runs two BLAKE2s
 * passes of its own. AeadSeal and AeadOpen each keep a per-thread CipherCache, so packets under a
 * recent key skip the key setup and no lock is needed. Functions that call libsodium go through
 * EnsureSodium first.
 */
#include "platform/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/check.h"

namespace halvern::wireguard {
namespace {

constexpr size_t kBlake2sBlockSize = 64;

struct SodiumInit {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  SodiumInit() { HV_CHECK(sodium_init() >= 0, "sodium_init failed"); }
};
// A function-local static is initialised once even when several threads arrive together; later
// calls only test that it is done.
void EnsureSodium() { static SodiumInit init; }

EVP_MAC* Blake2sMac() {
  // Fetched once and shared by all threads for the life of the process, since a fetch searches the
  // providers by name.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    HV_CHECK(m != nullptr, "OpenSSL has no BLAKE2SMAC");
    return m;
  }();
  return mac;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// An OpenSSL context fixed to one direction, with a copy of the key it was last set up for. The
// copy is what CipherCache compares, and it means something only while keyed is true.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx;
  uint8_t key[32] = {};
  bool keyed = false;
  explicit CipherCtx(bool enc) : ctx(EVP_CIPHER_CTX_new()) {
    HV_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
    HV_CHECK(EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1,
             "chacha20-poly1305 unavailable");
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(ctx);
    SecureZero(key, sizeof key);
  }
  // A copy would free the same context twice.
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// A thread's contexts for the last few keys it used. Setting a key up costs
// as much as sealing a small packet, and a data worker seals or opens whole
// batches under the same few keypairs: after the first packet only the nonce
// changes.
class CipherCache {
 public:
  // The slots are built in place from these temporaries, which is why CipherCtx can do without a
  // copy or move constructor.
  explicit CipherCache(bool enc) : slots_{CipherCtx(enc), CipherCtx(enc), CipherCtx(enc), CipherCtx(enc)} {}

  // A context set up for key and nonce, or null when OpenSSL refused.
  EVP_CIPHER_CTX* Start(const uint8_t key[32], const uint8_t nonce[12], bool enc) {
    for (CipherCtx& c : slots_) {
      if (c.keyed && ConstantTimeEqual(Bytes(c.key, 32), Bytes(key, 32))) {
        // A null key keeps the one already in the context, so only the nonce is replaced.
        return EVP_CipherInit_ex(c.ctx, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0) == 1 ? c.ctx : nullptr;
      }
    }
    // Slots are replaced in turn, not by last use: after four different keys have filled slots 0
    // to 3, a fifth takes slot 0.
    CipherCtx& c = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    // A failed setup leaves the slot unkeyed, so its stale key copy cannot match a later call.
    c.keyed = EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key, nonce, enc ? 1 : 0) == 1;
    if (!c.keyed) return nullptr;
    std::memcpy(c.key, key, 32);
    return c.ctx;
  }

 private:
  std::array<CipherCtx, 4> slots_;
  size_t next_ = 0;
};

// Four zero bytes, then the counter in little-endian: counter 1 gives 00 00 00 00 01 followed by
// seven zero bytes.
void Nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  StoreLE64(nonce + 4, counter);
}

}  // namespace

void Hash(uint8_t out[32], std::initializer_list<Bytes> parts) {
  // Each thread reuses one context; the init below resets whatever the last hash left in it.
  thread_local MdCtx md;
  HV_CHECK(EVP_DigestInit_ex(md.ctx, EVP_blake2s256(), nullptr) == 1, "blake2s init");
  for (Bytes p : parts) EVP_DigestUpdate(md.ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.ctx, out, &n);
}

void Mac(uint8_t out[kMacSize], Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  // BLAKE2s mixes the output length into its initial state, so a 16-byte MAC is not the first half
  // of a 32-byte one. The size has to be set before the data goes in.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  HV_CHECK(EVP_MAC_init(ctx, key.data(), key.size(), params) == 1, "blake2s mac init");
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(ctx, out, &n, kMacSize);
  EVP_MAC_CTX_free(ctx);
}

void Hmac(uint8_t out[32], const uint8_t key[32], std::initializer_list<Bytes> parts) {
  uint8_t pad[kBlake2sBlockSize];
  uint8_t inner[32];
  std::memset(pad, 0x36, sizeof pad);
  // The 32-byte key counts as zero-padded to the 64-byte block, so the upper half of the pad stays
  // plain 0x36.
  for (size_t i = 0; i < 32; i++) pad[i] ^= key[i];
  thread_local MdCtx md;
  EVP_DigestInit_ex(md.ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(md.ctx, pad, sizeof pad);
  for (Bytes p : parts) EVP_DigestUpdate(md.ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.ctx, inner, &n);
  // The pad still holds the key mixed with 0x36, so it is refilled before the key goes in again
  // for the outer pass.
  std::memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < 32; i++) pad[i] ^= key[i];
  EVP_DigestInit_ex(md.ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(md.ctx, pad, sizeof pad);
  EVP_DigestUpdate(md.ctx, inner, sizeof inner);
  EVP_DigestFinal_ex(md.ctx, out, &n);
  SecureZero(pad, sizeof pad);
  SecureZero(inner, sizeof inner);
}

// Key and input are read only by the first Hmac, before any output is written, so an output may
// overwrite either of them.
void Kdf(const uint8_t key[32], Bytes input, uint8_t* t1, uint8_t* t2, uint8_t* t3) {
  uint8_t prk[32], a[32], b[32];
  static constexpr uint8_t kOne = 1, kTwo = 2, kThree = 3;
  Hmac(prk, key, {input});
  Hmac(a, prk, {Bytes(&kOne, 1)});
  if (t1) std::memcpy(t1, a, 32);
  // The third output is chained on the second, so b is computed even when only t3 is wanted.
  if (t2 || t3) {
    Hmac(b, prk, {Bytes(a, 32), Bytes(&kTwo, 1)});
    if (t2) std::memcpy(t2, b, 32);
    if (t3) Hmac(t3, prk, {Bytes(b, 32), Bytes(&kThree, 1)});
  }
  SecureZero(prk, sizeof prk);
  SecureZero(a, sizeof a);
  SecureZero(b, sizeof b);
}

// A counter must never repeat under one key, or the cipher's secrecy and authentication both fail.
// Sizes must fit an int. 100 bytes of plaintext fill 116 bytes of dst, and an empty plaintext
// yields the 16-byte tag alone.
void AeadSeal(uint8_t* dst, const uint8_t key[32], uint64_t counter, Bytes plaintext, Bytes ad) {
  thread_local CipherCache cache(true);
  uint8_t nonce[12];
  Nonce(nonce, counter);
  EVP_CIPHER_CTX* ctx = cache.Start(key, nonce, true);
  HV_CHECK(ctx != nullptr, "aead seal init");
  int n = 0;
  if (!ad.empty()) EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), int(ad.size()));
  if (!plaintext.empty()) EVP_CipherUpdate(ctx, dst, &n, plaintext.data(), int(plaintext.size()));
  EVP_CipherFinal_ex(ctx, dst + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), dst + plaintext.size());
}

bool AeadOpen(uint8_t* dst, const uint8_t key[32], uint64_t counter, Bytes ciphertext, Bytes ad) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is valid: an empty message whose
  // tag is still checked.
  if (ciphertext.size() < kAeadTagSize) return false;
  thread_local CipherCache cache(false);
  uint8_t nonce[12];
  Nonce(nonce, counter);
  size_t len = ciphertext.size() - kAeadTagSize;
  EVP_CIPHER_CTX* ctx = cache.Start(key, nonce, false);
  if (ctx == nullptr) return false;
  int n = 0;
  if (!ad.empty()) EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), int(ad.size()));
  if (len > 0) EVP_CipherUpdate(ctx, dst, &n, ciphertext.data(), int(len));
  // OpenSSL takes a non-const pointer here but only reads the tag.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), const_cast<uint8_t*>(ciphertext.data() + len));
  // The tag is compared only now, after dst was written, so on false the contents of dst must not
  // be used.
  return EVP_CipherFinal_ex(ctx, dst + len, &n) == 1;
}

void XAeadSeal(uint8_t* dst, const uint8_t key[32], const uint8_t nonce[kCookieNonceSize], Bytes plaintext,
               Bytes ad) {
  EnsureSodium();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(dst, &n, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce, key);
}

bool XAeadOpen(uint8_t* dst, const uint8_t key[32], const uint8_t nonce[kCookieNonceSize], Bytes ciphertext,
               Bytes ad) {
  EnsureSodium();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce, key) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUint32() {
  EnsureSodium();
  return randombytes_random();
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // Clamping: the low three bits are cleared to make the scalar a multiple of 8, then the top bit
  // is cleared and the one below it set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  EnsureSodium();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

bool SharedSecret(uint8_t out[32], const Key& private_key, const Key& public_key) {
  EnsureSodium();
  return crypto_scalarmult_curve25519(out, private_key.data(), public_key.data()) == 0;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  // Differences are gathered over the full length instead of stopping at the first, so timing does
  // not tell where the inputs diverge. Only a length mismatch returns early.
  for (size_t i = 0; i < a.size(); i++) d |= a[i] ^ b[i];
  return d == 0;
}

bool IsZero(Bytes b) {
  uint8_t d = 0;
  for (uint8_t x : b) d |= x;
  return d == 0;
}

void SecureZero(void* p, size_t n) {
  EnsureSodium();
  // A plain memset on a buffer about to go out of scope may be optimised away; this one is not.
  sodium_memzero(p, n);
}

std::array<uint8_t, kTimestampSize> Tai64n(Time t) {
  std::array<uint8_t, kTimestampSize> out;
  uint64_t secs = (uint64_t{1} << 62) + 10 + uint64_t(t.Unix());
  uint32_t nanos = uint32_t(t.Nanosecond());
  // Big-endian order makes a bytewise comparison of two labels a comparison in time. Unix time 0
  // gives 40 00 00 00 00 00 00 0A for the seconds.
  for (int i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace halvern::wireguard
