// File: platform/tcpip/tcp_rtt.h
//
// Retransmission timeout from round-trip samples (RFC 6298), with Karn's
// exponential back-off.
#pragma once

#include "base/time.h"

namespace halvern::tcpip {

class RttEstimator {
 public:
  // RFC 6298 section 2.1: the RTO before any sample.
  static constexpr Duration kInitialRto = kSecond;
  // RFC 6298 section 2.4 asks for at least one second; like most deployed
  // stacks we use 200 ms, which keeps tail-loss recovery on fast paths short.
  static constexpr Duration kMinRto = 200 * kMillisecond;
  static constexpr Duration kMaxRto = 120 * kSecond;
  static constexpr Duration kClockGranularity = kMillisecond;

  explicit RttEstimator(Duration min_rto = kMinRto) : min_rto_(min_rto) {}

  // RFC 6298 section 2.2 / 2.3: a new measurement.
  void AddSample(Duration rtt);
  // RFC 6298 section 5.5: doubles the timeout after a retransmission timeout.
  void Backoff();
  // Forgets the back-off once new data is acknowledged.
  void ResetBackoff() { backoff_ = 0; }

  Duration Rto() const;
  Duration Srtt() const { return srtt_; }
  Duration RttVar() const { return rttvar_; }
  bool HasSample() const { return has_sample_; }
  int backoff() const { return backoff_; }

 private:
  Duration min_rto_;
  Duration srtt_{0};
  Duration rttvar_{0};
  Duration rto_ = kInitialRto;
  bool has_sample_ = false;
  int backoff_ = 0;
};

}  // namespace halvern::tcpip
