/*
 * Checks Ed25519 signatures under a cofactored and a cofactorless rule. Both verifiers share
 * Recompute, which bounds the inputs, decodes the key, hashes the challenge and returns the point
 * that R has to match. They differ in how strictly the key is decoded and in how that point is
 * compared with R.
 */
#include "util/ed25519/ed25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "base/check.h"
#include "util/ed25519/point.h"

namespace halvern::ed25519 {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool ScalarBelowOrder(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  // S equal to L is out of range too; otherwise S = 0 and S = L would be two spellings of one
  // scalar.
  return false;
}

// SHA-512(R || A || M) mod L.
void Challenge(uint8_t k[32], const uint8_t* r, const uint8_t* a, std::span<const uint8_t> m) {
  uint8_t digest[64];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  HV_CHECK(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
               EVP_DigestUpdate(ctx, r, 32) == 1 && EVP_DigestUpdate(ctx, a, 32) == 1 &&
               EVP_DigestUpdate(ctx, m.data(), m.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1,
           "SHA-512 failed");
  EVP_MD_CTX_free(ctx);
  // Reduces the 64-byte digest to a scalar below L, which also meets the 2^255 bound of
  // DoubleScalarMultBase.
  crypto_core_ed25519_scalar_reduce(k, digest);
}

// [S]B - [k]A, or false when the inputs are out of bounds.
bool Recompute(Point* out, std::span<const uint8_t> public_key, std::span<const uint8_t> message,
               std::span<const uint8_t> signature, Decoding mode) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const uint8_t* s = signature.data() + 32;
  if (!ScalarBelowOrder(s)) return false;
  Point a;
  if (!PointFromBytes(&a, public_key.data(), mode)) return false;
  uint8_t k[32];
  // The key and R are hashed as received, not re-encoded, so a non-canonical encoding gives a
  // different k than its canonical form.
  Challenge(k, signature.data(), public_key.data(), message);
  *out = DoubleScalarMultBase(k, PointNeg(a), s);
  return true;
}

}  // namespace

bool VerifyZIP215(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                  std::span<const uint8_t> signature) {
  Point sb_minus_ka, r;
  if (!Recompute(&sb_minus_ka, public_key, message, signature, Decoding::kLenient)) return false;
  if (!PointFromBytes(&r, signature.data(), Decoding::kLenient)) return false;
  Point p = PointSub(sb_minus_ka, r);
  // Three doublings multiply by the cofactor 8, which sends a small-order remainder to the
  // identity. A difference of order 8 therefore passes here and fails in VerifyRFC8032.
  for (int i = 0; i < 3; ++i) p = PointDouble(p);
  return PointIsIdentity(p);
}

bool VerifyRFC8032(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  Point p;
  if (!Recompute(&p, public_key, message, signature, Decoding::kStrict)) return false;
  uint8_t r[32];
  PointToBytes(r, p);
  // R is not decoded: PointToBytes yields only canonical bytes, so a non-canonical R cannot match.
  return std::memcmp(r, signature.data(), 32) == 0;
}

}  // namespace halvern::ed25519
