// File: util/ed25519/ed25519.h
//
// Ed25519 signature verification under two rule sets, on our own curve
// arithmetic. Verifiers that disagree on a signature split the network lock,
// so each caller picks the rules its record is defined with:
//
//   VerifyZIP215: A and R may be non-canonical encodings (y >= p, negative
//     zero) and of small or mixed order; S < L is required; the check is the
//     cofactored [8][S]B = [8]R + [8][k]A. Every signature that some
//     conforming verifier accepts passes.
//   VerifyRFC8032: A must be canonical; S < L; the cofactorless
//     [S]B - [k]A is encoded and compared with R byte for byte.
//
// k = SHA-512(R || A || message) mod L, over the bytes as given. Both return
// false for a public key that is not 32 bytes or a signature not 64.
#pragma once

#include <cstdint>
#include <span>

namespace halvern::ed25519 {

bool VerifyZIP215(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                  std::span<const uint8_t> signature);
bool VerifyRFC8032(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace halvern::ed25519
