// File: util/rands/rands.h
//
// IntN: a reproducible integer below n from a seed (PCG-DXSM with its
// standard constants, Lemire's bounded draw). HexString: n random lower-case
// hex digits from the system's cryptographic source.
#pragma once

#include <cstdint>
#include <string>

namespace halvern::rands {

// n must be positive.
int64_t IntN(uint64_t seed, int64_t n);
std::string HexString(size_t n);

}  // namespace halvern::rands
