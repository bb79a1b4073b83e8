// File: util/ed25519/point.h
//
// Points of edwards25519 in extended coordinates (X:Y:Z:T), x = X/Z,
// y = Y/Z, xy = T/Z, and the few operations verification needs.
#pragma once

#include <cstdint>

#include "util/ed25519/field.h"

namespace halvern::ed25519 {

struct Point {
  Fe X, Y, Z, T;
};

Point Identity();
const Point& BasePoint();

enum class Decoding {
  kStrict,   // RFC 8032: y < p, and no "negative zero" x
  kLenient,  // ZIP 215: any y (reduced modulo p), negative zero allowed
};

// Decodes a 32-byte point encoding; false when it is no point of the curve
// or breaks the rules of `mode`.
bool PointFromBytes(Point* p, const uint8_t s[32], Decoding mode);
void PointToBytes(uint8_t s[32], const Point& p);

Point PointAdd(const Point& p, const Point& q);
Point PointSub(const Point& p, const Point& q);
Point PointDouble(const Point& p);
Point PointNeg(const Point& p);
bool PointIsIdentity(const Point& p);

// [a]A + [b]B for scalars below 2^255 (little-endian), in variable time:
// verification handles only public values.
Point DoubleScalarMultBase(const uint8_t a[32], const Point& A, const uint8_t b[32]);

}  // namespace halvern::ed25519
