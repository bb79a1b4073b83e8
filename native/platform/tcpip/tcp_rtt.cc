/*
 * Smooths round-trip samples into a base timeout, which Rto() clamps and then doubles for each
 * counted Backoff(), up to kMaxRto.
 */
#include "platform/tcpip/tcp_rtt.h"

#include <algorithm>

namespace halvern::tcpip {

void RttEstimator::AddSample(Duration r) {
  if (r < Duration::zero()) return;
  if (!has_sample_) {
    // RFC 6298 2.2
    srtt_ = r;
    rttvar_ = r / 2;
    has_sample_ = true;
  } else {
    // RFC 6298 2.3, alpha = 1/8, beta = 1/4
    const Duration diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  // A first sample of 100 ms gives 100 + 4 * 50 = 300 ms.
  rto_ = srtt_ + std::max(kClockGranularity, 4 * rttvar_);
}

void RttEstimator::Backoff() {
  if (backoff_ < 16) ++backoff_;
}

Duration RttEstimator::Rto() const {
  Duration r = std::clamp(rto_, min_rto_, kMaxRto);
  for (int i = 0; i < backoff_ && r < kMaxRto; ++i) r *= 2;
  return std::min(r, kMaxRto);
}

}  // namespace halvern::tcpip
