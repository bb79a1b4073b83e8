#include "host/halvern/desk/audio/mix_ring.h"

#include <algorithm>

namespace velmora::desk {

void MixRing::Append(const float* frames, int64_t n) {
  n = std::min(n, kFrames);
  int64_t free_frames = kFrames - available_;
  if (free_frames < n) {
    read_ = (read_ + (n - free_frames)) % kFrames;
    available_ = kFrames - n;
  }
  int64_t first = std::min(n, kFrames - write_);
  std::copy_n(frames, 2 * first, ring_.begin() + 2 * write_);
  std::copy_n(frames + 2 * first, 2 * (n - first), ring_.begin());
  write_ = (write_ + n) % kFrames;
  available_ += n;
}

void MixRing::ReadResampled(float* out, int64_t h, double step) {
  int64_t p = read_;
  double f = frac_;
  for (int64_t i = 0; i < h; ++i) {
    int64_t q = p + 1 == kFrames ? 0 : p + 1;
    auto w = static_cast<float>(f);
    for (int c = 0; c < 2; ++c) out[2 * i + c] = ring_[2 * p + c] + (ring_[2 * q + c] - ring_[2 * p + c]) * w;
    f += step;
    while (f >= 1) {
      f -= 1;
      p = p + 1 == kFrames ? 0 : p + 1;
      --available_;
    }
  }
  read_ = p;
  frac_ = f;
}

void MixRing::Reset() {
  read_ = write_ = available_ = 0;
  frac_ = 0;
}

double SteerResampleStep(double step, int32_t depth_frames) {
  if (depth_frames <= 0) return step;
  double target = 1 + (static_cast<double>(depth_frames) * 1000 / 48000 - 120) * 0.0001;
  target = std::clamp(target, 0.98, 1.02);
  return step + 0.01 * (target - step);
}

}  // namespace velmora::desk
