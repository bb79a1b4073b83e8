// File: platform/bwe/loss_control.h
//
// The loss-based bound: over each second of feedback, more than 10% loss
// cuts the bound by half the loss, less than 2% raises it by 5%, and the
// band between holds it, so that a lossy link without queueing delay is
// still not overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace halvern::bwe {

class LossControl {
 public:
  LossControl(int64_t start_bps, int64_t min_bps, int64_t max_bps)
      : rate_(double(start_bps)), min_(min_bps), max_(max_bps) {}

  void OnReports(size_t lost, size_t total, int64_t now_us);
  int64_t rate() const { return int64_t(rate_); }
  // The loss fraction of the last whole period.
  double average_loss() const { return loss_; }

 private:
  double rate_;
  int64_t min_;
  int64_t max_;
  std::optional<int64_t> period_start_us_;
  size_t lost_ = 0;
  size_t total_ = 0;
  double loss_ = 0;
};

}  // namespace halvern::bwe
