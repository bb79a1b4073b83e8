/*
 * Implements arithmetic modulo p = 2^255 - 19 on five 51-bit limbs held in 64-bit words. The spare
 * bits let additions skip the carry, while products are summed in 128 bits and folded back with
 * 2^255 = 19 (mod p). An element therefore has several representations, and the zero, equality and
 * sign tests go through FeToBytes, which picks the canonical one. Inversion and the square-root
 * power share one chain of squarings.
 */
#include "util/ed25519/field.h"

#include <cstring>

namespace halvern::ed25519 {
namespace {

constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;
using u128 = unsigned __int128;

uint64_t Load64(const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  return v;  // little-endian host
}

// One carry pass: limbs end below 2^51 + 2^13 * 19.
Fe Carry(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4) {
  h1 += h0 >> 51;
  h0 &= kMask51;
  h2 += h1 >> 51;
  h1 &= kMask51;
  h3 += h2 >> 51;
  h2 &= kMask51;
  h4 += h3 >> 51;
  h3 &= kMask51;
  // A carry out of h4 has weight 2^255, which is 19 modulo p, so it returns to h0 times 19; h0 may
  // then spill once more into h1.
  h0 += (h4 >> 51) * 19;
  h4 &= kMask51;
  h1 += h0 >> 51;
  h0 &= kMask51;
  return {{h0, h1, h2, h3, h4}};
}

// Limbs of inputs below 2^54 give sums below 2^117; the outputs end below
// 2^51 + 2^16.
Fe CarryWide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  t1 += t0 >> 51;
  t2 += t1 >> 51;
  t3 += t2 >> 51;
  t4 += t3 >> 51;
  // What spills from limb 0 after the fold is added to limb 1 and carried no further, so limb 1
  // may end slightly above 51 bits.
  const u128 c = (t4 >> 51) * 19 + (static_cast<uint64_t>(t0) & kMask51);
  return {{static_cast<uint64_t>(c) & kMask51, (static_cast<uint64_t>(t1) & kMask51) + static_cast<uint64_t>(c >> 51),
           static_cast<uint64_t>(t2) & kMask51, static_cast<uint64_t>(t3) & kMask51,
           static_cast<uint64_t>(t4) & kMask51}};
}

Fe SqTimes(Fe z, int n) {
  for (int i = 0; i < n; ++i) z = FeSq(z);
  return z;
}

}  // namespace

Fe FeFromBytes(const uint8_t s[32]) {
  // Limb i starts at bit 51 * i: limb 1 at 51 = 8 * 6 + 3, limb 3 at 153 = 8 * 19 + 1, hence the
  // offsets and shifts. The last mask ends at bit 254, so the sign bit is dropped here and the
  // caller must read it from the bytes.
  return {{Load64(s) & kMask51, (Load64(s + 6) >> 3) & kMask51, (Load64(s + 12) >> 6) & kMask51,
           (Load64(s + 19) >> 1) & kMask51, (Load64(s + 24) >> 12) & kMask51}};
}

void FeToBytes(uint8_t s[32], const Fe& f) {
  Fe t = Carry(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
  // Now t < 2^255 + small; subtract p when t >= p: q is 1 exactly then.
  uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  // Adding 19q and dropping bit 255 at the end subtracts q * p. For t = p the first limb is 2^51 -
  // 19, the + 19 carries through all limbs, q becomes 1 and the result is 0.
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51;
  t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51;
  t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51;
  t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51;
  t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  // Repacks the limbs into 64-bit words: w0 takes limb 0 and the low 13 bits of limb 1, w1 the
  // other 38 bits and 26 bits of limb 2, and so on. Bit 255 stays clear, which leaves room for a
  // sign.
  const uint64_t w0 = t.v[0] | (t.v[1] << 51);
  const uint64_t w1 = (t.v[1] >> 13) | (t.v[2] << 38);
  const uint64_t w2 = (t.v[2] >> 26) | (t.v[3] << 25);
  const uint64_t w3 = (t.v[3] >> 39) | (t.v[4] << 12);
  std::memcpy(s, &w0, 8);
  std::memcpy(s + 8, &w1, 8);
  std::memcpy(s + 16, &w2, 8);
  std::memcpy(s + 24, &w3, 8);
}

// No carry here: two reduced inputs give limbs of about 52 bits, within the 2^54 that
// multiplication takes, but a long chain of sums would leave that range.
Fe FeAdd(const Fe& a, const Fe& b) {
  return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

Fe FeSub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for b's limbs below 2^53.
  return Carry(a.v[0] + 0x1fffffffffffb4 - b.v[0], a.v[1] + 0x1ffffffffffffc - b.v[1],
               a.v[2] + 0x1ffffffffffffc - b.v[2], a.v[3] + 0x1ffffffffffffc - b.v[3],
               a.v[4] + 0x1ffffffffffffc - b.v[4]);
}

Fe FeNeg(const Fe& a) { return FeSub(FeZero(), a); }

Fe FeMul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  // A product of limbs i and j with i + j >= 5 wraps past 2^255 and lands in limb i + j - 5 times
  // 19: a2 * b4 goes into t1. A 54-bit limb times 19 still fits 64 bits.
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  const u128 t0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  const u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  const u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  const u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  const u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  return CarryWide(t0, t1, t2, t3, t4);
}

Fe FeSq(const Fe& a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  // Cross products occur twice in a square, so doubling one factor leaves 15 multiplications
  // instead of 25.
  const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2, d3 = a3 * 2;
  const uint64_t a3_19 = a3 * 19, a4_19 = a4 * 19;
  const u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19;
  const u128 t1 = (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19;
  const u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3 * a4_19;
  const u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  const u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  return CarryWide(t0, t1, t2, t3, t4);
}

namespace {

// z^(2^250 - 1), the common stem of both exponentiations, and z^11 on the
// side: the usual addition chain.
Fe PowTwo250MinusOne(const Fe& z, Fe* z11_out) {
  const Fe z2 = FeSq(z);
  const Fe z9 = FeMul(SqTimes(z2, 2), z);
  const Fe z11 = FeMul(z9, z2);
  // z2_n_0 holds z^(2^n - 1). Squaring it m times and multiplying by z2_m_0 gives the value for n
  // + m; this first one is z^22 * z^9 = z^31.
  const Fe z2_5_0 = FeMul(FeSq(z11), z9);
  const Fe z2_10_0 = FeMul(SqTimes(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = FeMul(SqTimes(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = FeMul(SqTimes(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = FeMul(SqTimes(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = FeMul(SqTimes(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = FeMul(SqTimes(z2_100_0, 100), z2_100_0);
  *z11_out = z11;
  return FeMul(SqTimes(z2_200_0, 50), z2_50_0);
}

}  // namespace

Fe FeInvert(const Fe& z) {
  // z^(p-2)
  Fe z11;
  const Fe z2_250_0 = PowTwo250MinusOne(z, &z11);
  // Five squarings turn the exponent into 2^255 - 32, and z^11 makes it 2^255 - 21 = p - 2. Zero
  // has no inverse and gives 0.
  return FeMul(SqTimes(z2_250_0, 5), z11);
}

Fe FePow22523(const Fe& z) {
  Fe z11;
  const Fe z2_250_0 = PowTwo250MinusOne(z, &z11);
  // The exponent is (2^250 - 1) * 4 + 1 = 2^252 - 3 = (p - 5) / 8.
  return FeMul(SqTimes(z2_250_0, 2), z);
}

bool FeIsZero(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

bool FeEqual(const Fe& a, const Fe& b) { return FeIsZero(FeSub(a, b)); }

bool FeIsNegative(const Fe& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}

}  // namespace halvern::ed25519
