/*
 * Reports add up in two counters until a second has passed; then one loss fraction moves the rate
 * once and the counters restart.
 */
#include "platform/bwe/loss_control.h"

#include <algorithm>
#include <cstdint>

namespace halvern::bwe {
namespace {

constexpr int64_t kPeriodUs = 1'000'000;

}  // namespace

void LossControl::OnReports(size_t lost, size_t total, int64_t now_us) {
  if (!period_start_us_) period_start_us_ = now_us;
  lost_ += lost;
  total_ += total;
  if (now_us - *period_start_us_ < kPeriodUs || total_ == 0) return;
  loss_ = double(lost_) / double(total_);
  if (loss_ > 0.1) {
    // At 20% loss the factor is 1 - 0.5 * 0.2 = 0.9.
    rate_ *= 1 - 0.5 * loss_;
  } else if (loss_ < 0.02) {
    rate_ *= 1.05;
  }
  rate_ = std::clamp(rate_, double(min_), double(max_));
  period_start_us_ = now_us;
  lost_ = total_ = 0;
}

}  // namespace halvern::bwe
