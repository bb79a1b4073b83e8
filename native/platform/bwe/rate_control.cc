/*
 * AckedRate turns arrival times and sizes into a bit rate over a sliding window; AimdControl
 * combines such a rate with the detector's signal to move its own bound. Update steps the state
 * first, then runs at most one of Increase and Decrease, then clamps. Decrease feeds NoteMaxRate,
 * whose mean and variance later decide whether Increase climbs by a sum or by a factor.
 */
#include "platform/bwe/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace halvern::bwe {
namespace {

constexpr int64_t kAckedWindowUs = 500'000;
constexpr int64_t kMinAckedSpanUs = 100'000;
constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr double kAckedHeadroom = 1.5;
constexpr double kPacketBits = 1'200 * 8;
constexpr int64_t kResponseBaseUs = 100'000;
constexpr double kMeanSmoothing = 0.05;

}  // namespace

void AckedRate::OnReceived(int64_t arrival_us, size_t bytes) {
  window_.emplace_back(arrival_us, bytes);
  bytes_ += bytes;
  newest_us_ = std::max(newest_us_, arrival_us);
  while (!window_.empty() && window_.front().first < newest_us_ - kAckedWindowUs) {
    bytes_ -= window_.front().second;
    window_.pop_front();
  }
}

std::optional<int64_t> AckedRate::Rate() const {
  if (window_.size() < 2) return std::nullopt;
  const int64_t span = newest_us_ - window_.front().first;
  if (span < kMinAckedSpanUs) return std::nullopt;
  // The divisor is at least 250 ms, so a short burst does not read as a high rate: 25,000 bytes
  // over 100 ms give 800 kbit/s, not 2 Mbit/s.
  return int64_t(double(bytes_) * 8 * 1e6 / double(std::max(span, kAckedWindowUs / 2)));
}

void AimdControl::Update(Usage usage, std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us) {
  switch (usage) {
    case Usage::kOveruse:
      state_ = RateState::kDecrease;
      break;
    case Usage::kUnderuse:
      state_ = RateState::kHold;
      break;
    case Usage::kNormal:
      // The order of these two tests matters: after a decrease, one normal signal leads to hold
      // and a second to increase. Swapped, the first would do both steps.
      if (state_ == RateState::kHold) state_ = RateState::kIncrease;
      if (state_ == RateState::kDecrease) state_ = RateState::kHold;
      break;
  }
  if (state_ == RateState::kIncrease) Increase(acked_bps, rtt_us, now_us);
  if (state_ == RateState::kDecrease) Decrease(acked_bps, rtt_us, now_us);
  rate_ = std::clamp(rate_, double(min_), double(max_));
  updated_us_ = now_us;
}

void AimdControl::Increase(std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us) {
  // The first call has no earlier time and gains nothing; a long gap counts as one second at most.
  const double dt_s = updated_us_ ? std::min(double(now_us - *updated_us_) / 1e6, 1.0) : 0;
  if (acked_bps && max_mean_) {
    const double sigma_kbps = std::sqrt(max_variance_ * *max_mean_);
    if (double(*acked_bps) / 1000 > *max_mean_ + 3 * sigma_kbps) max_mean_.reset();  // the link got faster
  }
  if (acked_bps && max_mean_) {
    // Near the last congestion point: about one packet per response time.
    const double response_s = double(kResponseBaseUs + rtt_us) / 1e6;
    const double alpha = 0.5 * std::min(dt_s / response_s, 1.0);
    // With a 100 ms round trip and 50 ms since the last update, alpha is 0.125 and the step 1,200
    // bit/s.
    rate_ += std::max(1000.0 * dt_s, alpha * kPacketBits);
  } else {
    rate_ *= std::pow(kIncreasePerSecond, dt_s);
  }
  if (acked_bps) rate_ = std::min(rate_, kAckedHeadroom * double(*acked_bps) + 10'000);
}

void AimdControl::Decrease(std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us) {
  // One cut per response time: the queue needs that long to show the last one.
  if (decreased_us_ && now_us - *decreased_us_ < kResponseBaseUs + rtt_us) return;
  decreased_us_ = now_us;
  if (!acked_bps) {
    rate_ *= kDecreaseFactor;
    return;
  }
  // Taking the minimum keeps a cut from raising the rate when acknowledged traffic runs above the
  // bound.
  rate_ = std::min(rate_, kDecreaseFactor * double(*acked_bps));
  NoteMaxRate(double(*acked_bps) / 1000);
}

void AimdControl::NoteMaxRate(double kbps) {
  if (!max_mean_) {
    max_mean_ = kbps;
    max_variance_ = 0.4;
    return;
  }
  const double error = kbps - *max_mean_;
  *max_mean_ += kMeanSmoothing * error;
  // Increase multiplies by the mean again to get sigma: a mean of 1,000 kbit/s and a variance of
  // 0.4 give 20 kbit/s.
  const double normalised = error * error / std::max(*max_mean_, 1.0);
  max_variance_ = std::clamp((1 - kMeanSmoothing) * max_variance_ + kMeanSmoothing * normalised, 0.4, 2.5);
}

}  // namespace halvern::bwe
