/*
 * Decodes, encodes and combines points of the curve -x^2 + y^2 = 1 + d x^2 y^2 for signature
 * checks. Sums and doublings work without inversion, which is left to encoding. The double
 * multiplication recodes both scalars into sparse signed digits, looks up odd multiples and shares
 * a single run of doublings. Constants, base point and base table are function-level statics,
 * built on first use and then unchanged.
 */
#include "util/ed25519/point.h"

#include <array>
#include <cstring>

#include "base/hex.h"

namespace halvern::ed25519 {
namespace {

Fe FeFromHex(const char* hex) {
  uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  return FeFromBytes(b);
}

// d = -121665/121666 and sqrt(-1), little-endian.
const Fe& D() {
  static const Fe d = FeFromHex("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  return d;
}
const Fe& D2() {
  static const Fe d2 = FeAdd(D(), D());
  return d2;
}
const Fe& SqrtM1() {
  static const Fe s = FeFromHex("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");
  return s;
}

// A point prepared for addition: (Y+X, Y-X, Z, 2dT).
struct Cached {
  Fe YplusX, YminusX, Z, T2d;
};

Cached ToCached(const Point& p) {
  return {FeAdd(p.Y, p.X), FeSub(p.Y, p.X), p.Z, FeMul(p.T, D2())};
}

// The completed point (X:Z, Y:T) back to extended coordinates.
Point FromCompleted(const Fe& x, const Fe& y, const Fe& z, const Fe& t) {
  return {FeMul(x, t), FeMul(y, z), FeMul(z, t), FeMul(x, y)};
}

Point AddCached(const Point& p, const Cached& q, bool subtract) {
  // Subtracting q means adding (-x, y), which swaps Y+X with Y-X and flips the sign of 2dT: hence
  // the crossed operands here and the exchanged z and t below.
  const Fe pp = FeMul(FeAdd(p.Y, p.X), subtract ? q.YminusX : q.YplusX);
  const Fe mm = FeMul(FeSub(p.Y, p.X), subtract ? q.YplusX : q.YminusX);
  const Fe tt = FeMul(q.T2d, p.T);
  const Fe zz = FeMul(p.Z, q.Z);
  const Fe zz2 = FeAdd(zz, zz);
  const Fe x = FeSub(pp, mm);
  const Fe y = FeAdd(pp, mm);
  const Fe z = subtract ? FeSub(zz2, tt) : FeAdd(zz2, tt);
  const Fe t = subtract ? FeAdd(zz2, tt) : FeSub(zz2, tt);
  return FromCompleted(x, y, z, t);
}

// Signed sliding-window digits (odd, |digit| <= 15) of a scalar below 2^255.
std::array<int8_t, 256> Slide(const uint8_t a[32]) {
  std::array<int8_t, 256> r;
  for (int i = 0; i < 256; ++i) r[i] = 1 & (a[i >> 3] >> (i & 7));
  // A nonzero digit absorbs set bits up to 6 places above it while it stays within 15, so 7 = 111b
  // becomes one digit 7 at position 0.
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      if (r[i] + (r[i + b] << b) <= 15) {
        r[i] = static_cast<int8_t>(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -15) {
        r[i] = static_cast<int8_t>(r[i] - (r[i + b] << b));
        // 2^b is rewritten as 2^(b+1) - 2^b, so a one is carried upwards: 31 ends as -1 at
        // position 0 and 1 at position 5.
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
  return r;
}

// P, 3P, 5P, ..., 15P.
std::array<Cached, 8> OddMultiples(const Point& p) {
  std::array<Cached, 8> t;
  const Cached p2 = ToCached(PointDouble(p));
  Point cur = p;
  t[0] = ToCached(cur);
  // Steps of 2P leave (2i + 1)P in entry i, so the multiple for an odd digit d is found at d / 2.
  for (int i = 1; i < 8; ++i) {
    cur = AddCached(cur, p2, false);
    t[i] = ToCached(cur);
  }
  return t;
}

}  // namespace

Point Identity() { return {FeZero(), FeOne(), FeOne(), FeZero()}; }

const Point& BasePoint() {
  static const Point b = [] {
    Point p;
    uint8_t enc[32];
    std::memset(enc, 0x66, sizeof(enc));
    enc[0] = 0x58;
    PointFromBytes(&p, enc, Decoding::kStrict);
    return p;
  }();
  return b;
}

bool PointFromBytes(Point* p, const uint8_t s[32], Decoding mode) {
  const Fe y = FeFromBytes(s);
  const bool sign = s[31] >> 7;
  // FeFromBytes keeps y >= p as given, so encoding y again shows whether the bytes were canonical.
  // The sign bit is put back first, as FeToBytes leaves it clear.
  if (mode == Decoding::kStrict) {
    uint8_t canon[32];
    FeToBytes(canon, y);
    canon[31] |= static_cast<uint8_t>(sign << 7);
    if (std::memcmp(canon, s, 32) != 0) return false;
  }
  // The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
  const Fe yy = FeSq(y);
  const Fe u = FeSub(yy, FeOne());
  const Fe v = FeAdd(FeMul(yy, D()), FeOne());
  // x = u v^3 (u v^7)^((p-5)/8)
  const Fe v3 = FeMul(FeSq(v), v);
  const Fe v7 = FeMul(FeSq(v3), v);
  Fe x = FeMul(FeMul(u, v3), FePow22523(FeMul(u, v7)));
  const Fe vxx = FeMul(v, FeSq(x));
  // The candidate gives v x^2 = u, or -u, in which case multiplying x by sqrt(-1) flips the sign
  // of x^2. With another value u / v has no root, and no point has this y.
  if (!FeEqual(vxx, u)) {
    if (!FeEqual(vxx, FeNeg(u))) return false;
    x = FeMul(x, SqrtM1());
  }
  // Zero has no negative counterpart, so a set sign bit is refused in strict mode; in lenient mode
  // the negation below leaves x at 0.
  if (FeIsZero(x) && sign && mode == Decoding::kStrict) return false;
  if (FeIsNegative(x) != sign) x = FeNeg(x);
  *p = {x, y, FeOne(), FeMul(x, y)};
  return true;
}

void PointToBytes(uint8_t s[32], const Point& p) {
  const Fe zinv = FeInvert(p.Z);
  const Fe x = FeMul(p.X, zinv);
  const Fe y = FeMul(p.Y, zinv);
  FeToBytes(s, y);
  s[31] |= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

Point PointAdd(const Point& p, const Point& q) { return AddCached(p, ToCached(q), false); }
Point PointSub(const Point& p, const Point& q) { return AddCached(p, ToCached(q), true); }

Point PointDouble(const Point& p) {
  const Fe xx = FeSq(p.X);
  const Fe yy = FeSq(p.Y);
  const Fe zz = FeSq(p.Z);
  const Fe y = FeAdd(yy, xx);
  const Fe z = FeSub(yy, xx);
  // (X + Y)^2 - X^2 - Y^2 = 2XY, which costs a squaring instead of a multiplication.
  const Fe x = FeSub(FeSq(FeAdd(p.X, p.Y)), y);
  const Fe t = FeSub(FeAdd(zz, zz), z);
  return FromCompleted(x, y, z, t);
}

Point PointNeg(const Point& p) { return {FeNeg(p.X), p.Y, p.Z, FeNeg(p.T)}; }

// X = 0 also holds for (0, -1), the point of order 2, so Y = Z has to be checked as well.
bool PointIsIdentity(const Point& p) { return FeIsZero(p.X) && FeEqual(p.Y, p.Z); }

Point DoubleScalarMultBase(const uint8_t a[32], const Point& A, const uint8_t b[32]) {
  static const std::array<Cached, 8> base_table = OddMultiples(BasePoint());
  const std::array<Cached, 8> a_table = OddMultiples(A);
  const std::array<int8_t, 256> aslide = Slide(a);
  const std::array<int8_t, 256> bslide = Slide(b);
  // Leading positions where both digits are zero are skipped; with two zero scalars i reaches -1
  // and the identity is returned.
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  Point r = Identity();
  // Each step doubles the running sum for both scalars at once, then adds or subtracts at most one
  // table entry for each.
  for (; i >= 0; --i) {
    r = PointDouble(r);
    if (aslide[i] > 0) r = AddCached(r, a_table[aslide[i] / 2], false);
    if (aslide[i] < 0) r = AddCached(r, a_table[-aslide[i] / 2], true);
    if (bslide[i] > 0) r = AddCached(r, base_table[bslide[i] / 2], false);
    if (bslide[i] < 0) r = AddCached(r, base_table[-bslide[i] / 2], true);
  }
  return r;
}

}  // namespace halvern::ed25519
