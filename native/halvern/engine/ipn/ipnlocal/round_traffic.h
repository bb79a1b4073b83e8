// File: ipn/ipnlocal/round_traffic.h
//
// Rounding of traffic byte counts before they are reported as metrics, so
// small differences do not identify a transfer.
#pragma once

#include <cstdint>

namespace halvern::ipnlocal {

// Below 6 the count itself; otherwise rounded (halves away from zero) to a
// unit of a tenth of its order of magnitude, at most 100,000,000.
double roundTraffic(int64_t bytes);

}  // namespace halvern::ipnlocal
