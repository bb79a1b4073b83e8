// File: platform/wireguard/crypto.h
//
// The protocol's primitives: BLAKE2s (hash, keyed MAC, HMAC and the HKDF built
// on it), ChaCha20-Poly1305 with a 64-bit counter nonce (OpenSSL EVP, the data
// path), XChaCha20-Poly1305 for cookies and X25519 (libsodium), and TAI64N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/time.h"
#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// BLAKE2s-256 over the concatenation of parts.
void Hash(uint8_t out[32], std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies).
void Mac(uint8_t out[kMacSize], Bytes key, Bytes data);
// HMAC with BLAKE2s.
void Hmac(uint8_t out[32], const uint8_t key[32], std::initializer_list<Bytes> parts);
// HKDF over HMAC-BLAKE2s with 1, 2 or 3 outputs; any output may be null.
void Kdf(const uint8_t key[32], Bytes input, uint8_t* t1, uint8_t* t2 = nullptr, uint8_t* t3 = nullptr);

// ChaCha20-Poly1305: dst receives plaintext.size() + 16 bytes; dst may equal
// the plaintext's start (in place).
void AeadSeal(uint8_t* dst, const uint8_t key[32], uint64_t counter, Bytes plaintext, Bytes ad);
// dst receives ciphertext.size() - 16 bytes; false when authentication fails.
[[nodiscard]] bool AeadOpen(uint8_t* dst, const uint8_t key[32], uint64_t counter, Bytes ciphertext, Bytes ad);

void XAeadSeal(uint8_t* dst, const uint8_t key[32], const uint8_t nonce[kCookieNonceSize], Bytes plaintext, Bytes ad);
[[nodiscard]] bool XAeadOpen(uint8_t* dst, const uint8_t key[32], const uint8_t nonce[kCookieNonceSize],
                             Bytes ciphertext, Bytes ad);

void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();

// A new clamped Curve25519 private key.
Key NewPrivateKey();
Key PublicKeyOf(const Key& private_key);
// X25519; false when the result is all zero (a low-order point).
[[nodiscard]] bool SharedSecret(uint8_t out[32], const Key& private_key, const Key& public_key);

bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes b);  // constant time
void SecureZero(void* p, size_t n);

// TAI64N label of t (seconds plus 2^62 plus 10, then nanoseconds, big-endian).
std::array<uint8_t, kTimestampSize> Tai64n(Time t);

}  // namespace halvern::wireguard
