// File: platform/bwe/delay_detector.h
//
// The delay signal: packets are grouped into 5 ms send bursts, the change in
// one-way delay between consecutive groups is accumulated and smoothed, a
// least-squares line over the last 20 groups gives the trend, and an
// adaptive threshold turns the trend into over-use, under-use or normal.
// Rising queueing delay shows as a positive trend long before loss.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace halvern::bwe {

enum class Usage { kNormal, kUnderuse, kOveruse };

class DelayDetector {
 public:
  // One received packet; packets come in send order.
  void OnPacket(int64_t send_us, int64_t arrival_us);
  Usage usage() const { return usage_; }

 private:
  struct Group {
    int64_t first_send_us = 0;
    int64_t last_send_us = 0;
    int64_t last_arrival_us = 0;
  };
  void OnGroupDelta(double delay_delta_ms, double send_delta_ms, int64_t arrival_us);
  void Detect(double trend, double send_delta_ms, int64_t arrival_us);
  void AdaptThreshold(double trend, int64_t arrival_us);

  std::optional<Group> current_;
  std::optional<Group> previous_;

  // Trendline.
  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  std::optional<int64_t> first_arrival_us_;
  std::deque<std::pair<double, double>> window_;  // (arrival ms, smoothed delay ms)
  int deltas_ = 0;

  // Detector.
  double threshold_ = 12.5;
  std::optional<int64_t> threshold_updated_us_;
  double overusing_ms_ = -1;
  int overuse_count_ = 0;
  double previous_trend_ = 0;
  Usage usage_ = Usage::kNormal;
};

}  // namespace halvern::bwe
