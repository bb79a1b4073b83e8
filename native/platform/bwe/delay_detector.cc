#include "platform/bwe/delay_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace halvern::bwe {
namespace {

constexpr int64_t kBurstUs = 5'000;
constexpr size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr int kMaxDeltasWeighed = 60;
// Threshold adaptation: quick to rise when the trend is above it, slow to
// fall, so that one flow is not starved by a concurrent loss-based flow.
constexpr double kThresholdUp = 0.01;
constexpr double kThresholdDown = 0.00018;
constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
constexpr double kMaxThresholdStepMs = 100;
constexpr double kOveruseTimeMs = 10;

// Slope of the least-squares line through the points.
std::optional<double> Slope(const std::deque<std::pair<double, double>>& pts) {
  double sx = 0, sy = 0;
  for (const auto& p : pts) {
    sx += p.first;
    sy += p.second;
  }
  const double mx = sx / double(pts.size()), my = sy / double(pts.size());
  double num = 0, den = 0;
  for (const auto& p : pts) {
    num += (p.first - mx) * (p.second - my);
    den += (p.first - mx) * (p.first - mx);
  }
  if (den == 0) return std::nullopt;
  return num / den;
}

}  // namespace

void DelayDetector::OnPacket(int64_t send_us, int64_t arrival_us) {
  if (current_ && send_us < current_->first_send_us) return;  // older than the group in progress
  if (current_ && send_us - current_->first_send_us <= kBurstUs) {
    current_->last_send_us = std::max(current_->last_send_us, send_us);
    current_->last_arrival_us = std::max(current_->last_arrival_us, arrival_us);
    return;
  }
  if (current_) {
    if (previous_) {
      const double send_delta = double(current_->last_send_us - previous_->last_send_us) / 1000;
      const double arrival_delta = double(current_->last_arrival_us - previous_->last_arrival_us) / 1000;
      OnGroupDelta(arrival_delta - send_delta, send_delta, current_->last_arrival_us);
    }
    previous_ = current_;
  }
  current_ = Group{send_us, send_us, arrival_us};
}

void DelayDetector::OnGroupDelta(double delay_delta_ms, double send_delta_ms, int64_t arrival_us) {
  if (!first_arrival_us_) first_arrival_us_ = arrival_us;
  deltas_ = std::min(deltas_ + 1, 1000);
  accumulated_ms_ += delay_delta_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
  window_.emplace_back(double(arrival_us - *first_arrival_us_) / 1000, smoothed_ms_);
  if (window_.size() > kTrendWindow) window_.pop_front();
  double trend = previous_trend_;
  if (window_.size() == kTrendWindow) {
    if (std::optional<double> slope = Slope(window_)) trend = *slope * std::min(deltas_, kMaxDeltasWeighed) * kTrendGain;
  }
  Detect(trend, send_delta_ms, arrival_us);
}

void DelayDetector::Detect(double trend, double send_delta_ms, int64_t arrival_us) {
  if (trend > threshold_) {
    overusing_ms_ = overusing_ms_ < 0 ? send_delta_ms / 2 : overusing_ms_ + send_delta_ms;
    ++overuse_count_;
    if (overusing_ms_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= previous_trend_) {
      overusing_ms_ = 0;
      overuse_count_ = 0;
      usage_ = Usage::kOveruse;
    }
  } else if (trend < -threshold_) {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    usage_ = Usage::kUnderuse;
  } else {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    usage_ = Usage::kNormal;
  }
  previous_trend_ = trend;
  AdaptThreshold(trend, arrival_us);
}

void DelayDetector::AdaptThreshold(double trend, int64_t arrival_us) {
  if (!threshold_updated_us_) threshold_updated_us_ = arrival_us;
  const double magnitude = std::fabs(trend);
  // A spike far above the threshold (a route change, a burst) is not let in.
  if (magnitude > threshold_ + 15) {
    threshold_updated_us_ = arrival_us;
    return;
  }
  const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double dt_ms = std::min(double(arrival_us - *threshold_updated_us_) / 1000, kMaxThresholdStepMs);
  threshold_ = std::clamp(threshold_ + k * dt_ms * (magnitude - threshold_), kThresholdMin, kThresholdMax);
  threshold_updated_us_ = arrival_us;
}

}  // namespace halvern::bwe
