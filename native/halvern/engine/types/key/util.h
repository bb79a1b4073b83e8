// File: types/key/util.h
//
// Helpers that every key type of the package shares: the system random
// source, Curve25519 clamping, the "<prefix><hex>" text form and its parser,
// the short log form of 32-byte keys, constant-time comparison, and the
// package's ErrUnsupported.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvern::key {

// "key type not supported on this platform".
const Error& ErrUnsupported();

// Fills b from the system's cryptographic random source; aborts with
// "unable to read random bytes from OS: %v" when the source fails.
void rand(std::span<uint8_t> b);

// Clamps a Curve25519 private scalar (RFC 7748).
void clamp25519Private(std::span<uint8_t, 32> b);

// Appends prefix and the lower-case hex digits of key.
void appendHexKey(std::string& out, std::string_view prefix, std::span<const uint8_t> key);

// Decodes "<prefix><2*dst.size() hex digits>" into dst. On error dst is left
// untouched (the digits are decoded into a scratch buffer first).
Error parseHex(std::span<uint8_t> dst, std::string_view text, std::string_view prefix);

// '0'-'9', 'a'-'f', 'A'-'F'; false for anything else.
bool fromHexChar(char c, uint8_t* v);

// The short log form of a 32-byte key: "[" + 5 Base64 characters + "]", or
// the empty text for the zero key.
std::string debug32(const std::array<uint8_t, 32>& k);

// Standard Base64 (RFC 4648, padded).
std::string Base64Std(std::span<const uint8_t> b);

// Constant-time tests: every byte is examined whatever the content.
bool ConstantTimeIsZero(std::span<const uint8_t> b);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites b with zeros in a way the compiler does not remove.
void Wipe(std::span<uint8_t> b);

// Initialises the crypto library once; safe from any thread.
void EnsureCrypto();

}  // namespace halvern::key

namespace halvern::key {

// The NaCl box key of a Curve25519 pair (crypto_box_beforenm). Unlike
// libsodium's own, it does not refuse low-order public keys: the shared point
// is then zero and the key is derived from it as other NaCl implementations
// do, so sealing never fails on a peer's key.
void boxBeforeNM(std::span<uint8_t, 32> out, const std::array<uint8_t, 32>& peer_public,
                 const std::array<uint8_t, 32>& private_key);

// Pure Ed25519 (RFC 8032) signature of msg; sk is seed || public key.
std::array<uint8_t, 64> ed25519Sign(const std::array<uint8_t, 64>& sk, std::span<const uint8_t> msg);

// nonce || secretbox(clear) under key.
std::vector<uint8_t> secretboxSealWithRandomNonce(const std::array<uint8_t, 32>& key,
                                                  std::span<const uint8_t> clear);
// Opens nonce || box; false for short or forged input.
bool secretboxOpen(const std::array<uint8_t, 32>& key, std::span<const uint8_t> sealed,
                   std::vector<uint8_t>* clear);

}  // namespace halvern::key
