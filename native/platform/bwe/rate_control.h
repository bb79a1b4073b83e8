// File: platform/bwe/rate_control.h
//
// The delay-based rate: additive-increase, multiplicative-decrease driven by
// the delay detector's signal, cutting to a share of the rate the receiver
// acknowledged and never climbing far above it. `AckedRate` measures that
// acknowledged rate over the receiver's last half second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/bwe/delay_detector.h"

namespace halvern::bwe {

enum class RateState { kHold, kIncrease, kDecrease };

class AckedRate {
 public:
  void OnReceived(int64_t arrival_us, size_t bytes);
  // Bit/s; absent until packets span enough time to measure.
  std::optional<int64_t> Rate() const;

 private:
  // In feedback order; reordered arrivals make it only roughly sorted.
  std::deque<std::pair<int64_t, size_t>> window_;
  size_t bytes_ = 0;
  int64_t newest_us_ = INT64_MIN;
};

class AimdControl {
 public:
  AimdControl(int64_t start_bps, int64_t min_bps, int64_t max_bps)
      : rate_(start_bps), min_(min_bps), max_(max_bps) {}

  void Update(Usage usage, std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us);
  int64_t rate() const { return int64_t(rate_); }
  RateState state() const { return state_; }

 private:
  void Increase(std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us);
  void Decrease(std::optional<int64_t> acked_bps, int64_t rtt_us, int64_t now_us);
  void NoteMaxRate(double kbps);

  double rate_;
  int64_t min_;
  int64_t max_;
  RateState state_ = RateState::kIncrease;
  std::optional<int64_t> updated_us_;
  std::optional<int64_t> decreased_us_;
  // Running mean (kbit/s) and normalised variance of the acknowledged rate
  // at each decrease: near it the rate creeps up additively, elsewhere
  // multiplicatively.
  std::optional<double> max_mean_;
  double max_variance_ = 0;
};

}  // namespace halvern::bwe
