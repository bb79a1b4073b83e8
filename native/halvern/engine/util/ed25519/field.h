// File: util/ed25519/field.h
//
// Arithmetic in GF(2^255 - 19), five 51-bit limbs. Sums of two reduced
// elements may be fed to Mul and Sq unreduced; Sub reduces its result.
#pragma once

#include <cstdint>

namespace halvern::ed25519 {

struct Fe {
  uint64_t v[5];
};

// The low 255 bits of s, not reduced: a value of p or above is kept as it is
// and works modulo p like its reduced form.
Fe FeFromBytes(const uint8_t s[32]);
// The canonical (fully reduced) little-endian encoding.
void FeToBytes(uint8_t s[32], const Fe& f);

inline Fe FeZero() { return {{0, 0, 0, 0, 0}}; }
inline Fe FeOne() { return {{1, 0, 0, 0, 0}}; }
Fe FeAdd(const Fe& a, const Fe& b);
Fe FeSub(const Fe& a, const Fe& b);
Fe FeNeg(const Fe& a);
Fe FeMul(const Fe& a, const Fe& b);
Fe FeSq(const Fe& a);
Fe FeInvert(const Fe& z);
// z^((p-5)/8), the square-root helper.
Fe FePow22523(const Fe& z);
bool FeIsZero(const Fe& f);
bool FeEqual(const Fe& a, const Fe& b);
// The low bit of the canonical encoding ("negative" in RFC 8032).
bool FeIsNegative(const Fe& f);

}  // namespace halvern::ed25519
