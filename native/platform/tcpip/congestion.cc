#include "platform/tcpip/congestion.h"

#include <algorithm>
#include <cmath>

namespace halvern::tcpip {

std::unique_ptr<CongestionControl> NewCongestionControl(std::string_view name, uint32_t mss) {
  if (name == "reno") return std::make_unique<NewReno>(mss);
  if (name == "cubic") return std::make_unique<Cubic>(mss);
  return nullptr;
}

uint32_t CongestionControl::SlowStart(uint32_t acked) {
  // RFC 3465: increase by the bytes acknowledged, at most 2 MSS per ACK.
  uint32_t inc = std::min(acked, 2 * mss_);
  uint32_t room = ssthresh_ > cwnd_ ? ssthresh_ - cwnd_ : 0;
  uint32_t used = std::min(inc, room);
  cwnd_ += used;
  return acked > used ? acked - used : 0;
}

void CongestionControl::OnRto(uint32_t in_flight, Time) {
  // RFC 5681 equation 4.
  ssthresh_ = std::max(in_flight / 2, 2 * mss_);
  cwnd_ = mss_;
  ca_acked_ = 0;
}

void NewReno::OnAck(uint32_t acked, uint32_t in_flight, Time, Duration) {
  if (in_flight + 2 * mss_ < cwnd_) return;  // application-limited
  if (cwnd_ < ssthresh_) {
    acked = SlowStart(acked);
    if (acked == 0) return;
  }
  // RFC 5681 section 3.1, congestion avoidance: one MSS per window of bytes
  // acknowledged.
  ca_acked_ += acked;
  if (ca_acked_ >= cwnd_) {
    ca_acked_ -= cwnd_;
    cwnd_ += mss_;
  }
}

void NewReno::OnLoss(uint32_t in_flight, Time) {
  // RFC 5681 equation 4; RFC 6582 enters recovery with cwnd = ssthresh.
  ssthresh_ = std::max(in_flight / 2, 2 * mss_);
  cwnd_ = ssthresh_;
  ca_acked_ = 0;
}

double Cubic::WCubic(double t) const {
  const double d = t - k_;
  return kC * d * d * d + w_max_;
}

void Cubic::OnAck(uint32_t acked, uint32_t in_flight, Time now, Duration srtt) {
  if (in_flight + 2 * mss_ < cwnd_) return;  // application-limited (RFC 9438 section 5.8)
  if (cwnd_ < ssthresh_) {
    acked = SlowStart(acked);
    if (acked == 0) return;
  }
  const double mss = mss_;
  const double cwnd_seg = cwnd_ / mss;
  if (!in_epoch_) {
    // RFC 9438 section 4.2: a new congestion-avoidance epoch.
    in_epoch_ = true;
    epoch_start_ = now;
    cwnd_epoch_ = cwnd_seg;
    w_est_ = cwnd_seg;
    if (w_max_ < cwnd_seg) {
      w_max_ = cwnd_seg;
      k_ = 0;
    } else {
      k_ = std::cbrt((w_max_ - cwnd_seg) / kC);  // RFC 9438 equation 2 with cwnd_epoch
    }
  }
  const double t = std::chrono::duration<double>(now.Sub(epoch_start_)).count();
  const double rtt = std::max(std::chrono::duration<double>(srtt).count(), 0.001);
  // RFC 9438 section 4.2: target = W_cubic(t + RTT), clamped to [cwnd, 1.5 cwnd].
  double target = WCubic(t + rtt);
  target = std::clamp(target, cwnd_seg, 1.5 * cwnd_seg);
  // RFC 9438 section 4.3: the Reno-friendly estimate, alpha = 3(1-b)/(1+b).
  const double alpha = w_est_ >= w_max_ ? 1.0 : 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
  w_est_ += alpha * (acked / mss) / cwnd_seg;
  if (WCubic(t) < w_est_) {
    // Reno-friendly region: follow W_est.
    target = std::max(target, w_est_);
  }
  // Increase cwnd by (target - cwnd)/cwnd per acked segment.
  const double inc_seg = (target - cwnd_seg) / cwnd_seg * (acked / mss);
  ca_acked_ += static_cast<uint32_t>(std::max(0.0, inc_seg) * mss);
  if (ca_acked_ > 0) {
    cwnd_ += ca_acked_;
    ca_acked_ = 0;
  }
}

void Cubic::OnLoss(uint32_t in_flight, Time) {
  const double cwnd_seg = cwnd_ / static_cast<double>(mss_);
  // RFC 9438 section 4.7 fast convergence.
  if (cwnd_seg < w_last_max_) {
    w_last_max_ = cwnd_seg;
    w_max_ = cwnd_seg * (1.0 + kBeta) / 2.0;
  } else {
    w_last_max_ = cwnd_seg;
    w_max_ = cwnd_seg;
  }
  // RFC 9438 section 4.6: ssthresh = flight size * beta.
  const uint32_t flight = std::max(in_flight, cwnd_);
  ssthresh_ = std::max(static_cast<uint32_t>(flight * kBeta), 2 * mss_);
  cwnd_ = ssthresh_;
  ca_acked_ = 0;
  in_epoch_ = false;
}

void Cubic::OnRto(uint32_t in_flight, Time now) {
  OnLoss(in_flight, now);  // records W_max and ssthresh (RFC 9438 section 4.8)
  cwnd_ = mss_;
  in_epoch_ = false;
}

}  // namespace halvern::tcpip
