// File: platform/tcpip/congestion.h
//
// Congestion control of one TCP sender: NewReno (RFC 5681, RFC 6582) and
// CUBIC (RFC 9438). Windows are in bytes. The sender tells the controller
// about acknowledgements outside recovery, the start of a loss recovery, its
// end, and retransmission timeouts; loss detection itself (duplicate ACKs,
// SACK) lives in the sender.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time.h"

namespace halvern::tcpip {

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual std::string_view Name() const = 0;

  // New data acknowledged outside recovery. `in_flight` is what was
  // outstanding before this ACK; growth stops when the sender is not using the
  // window (RFC 7661 spirit: no growth while application-limited).
  virtual void OnAck(uint32_t acked, uint32_t in_flight, Time now, Duration srtt) = 0;
  // A loss was detected (fast retransmit); sets ssthresh and cwnd for recovery.
  virtual void OnLoss(uint32_t in_flight, Time now) = 0;
  // Recovery ended with all data up to the recovery point acknowledged.
  virtual void OnRecoveryEnd() { cwnd_ = ssthresh_; }
  // RFC 5681 section 3.1, equation 4, and cwnd = 1 MSS (loss window).
  virtual void OnRto(uint32_t in_flight, Time now);

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  void set_cwnd(uint32_t c) { cwnd_ = c; }
  void set_mss(uint32_t mss) { mss_ = mss; }
  uint32_t mss() const { return mss_; }

 protected:
  CongestionControl(uint32_t mss, uint32_t initial_cwnd) : cwnd_(initial_cwnd), mss_(mss) {}
  // RFC 5681 section 3.1 slow start with appropriate byte counting (RFC 3465,
  // L = 2 MSS); returns the bytes left over once cwnd reaches ssthresh.
  uint32_t SlowStart(uint32_t acked);

  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;
  uint32_t mss_;
  uint32_t ca_acked_ = 0;  // bytes acknowledged toward the next 1-MSS increase
};

// RFC 6928: initial window of 10 segments.
inline constexpr uint32_t kInitialCwndSegments = 10;

// "reno" or "cubic"; nullptr for an unknown name.
std::unique_ptr<CongestionControl> NewCongestionControl(std::string_view name, uint32_t mss);

class NewReno final : public CongestionControl {
 public:
  explicit NewReno(uint32_t mss) : CongestionControl(mss, kInitialCwndSegments * mss) {}
  std::string_view Name() const override { return "reno"; }
  void OnAck(uint32_t acked, uint32_t in_flight, Time now, Duration srtt) override;
  void OnLoss(uint32_t in_flight, Time now) override;
};

class Cubic final : public CongestionControl {
 public:
  // RFC 9438 section 4.6 and 5.
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;

  explicit Cubic(uint32_t mss) : CongestionControl(mss, kInitialCwndSegments * mss) {}
  std::string_view Name() const override { return "cubic"; }
  void OnAck(uint32_t acked, uint32_t in_flight, Time now, Duration srtt) override;
  void OnLoss(uint32_t in_flight, Time now) override;
  void OnRto(uint32_t in_flight, Time now) override;

  // Exposed for tests: W_cubic(t) in segments (RFC 9438 equation 1).
  double WCubic(double t_seconds) const;
  double k() const { return k_; }
  double w_max() const { return w_max_; }

 private:
  double w_max_ = 0;         // segments
  double w_last_max_ = 0;    // for fast convergence (RFC 9438 section 4.7)
  double k_ = 0;             // seconds
  double w_est_ = 0;         // Reno-friendly estimate, segments (section 4.3)
  double cwnd_epoch_ = 0;    // cwnd at the start of the epoch, segments
  Time epoch_start_;         // zero: no epoch started
  bool in_epoch_ = false;
};

}  // namespace halvern::tcpip
