// File: host/halvern/desk/audio/mix_ring.h
//
// `MixRing`: one second of mixed 48 kHz stereo between the sink's mixer and
// its output, read through a linear-interpolation resampler whose step the
// sink steers. When an append does not fit, the oldest frames give way.
// Used by the render thread only; its storage exists from creation.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::desk {

class MixRing {
 public:
  static constexpr int64_t kFrames = 48000;

  // Appends n interleaved stereo frames.
  void Append(const float* frames, int64_t n);
  // Reads h interleaved stereo frames at `step` ring frames per frame.
  void ReadResampled(float* out, int64_t h, double step);
  void Reset();

  int64_t available() const { return available_; }
  int64_t read_index() const { return read_; }

 private:
  std::vector<float> ring_ = std::vector<float>(2 * kFrames);
  int64_t read_ = 0;
  int64_t write_ = 0;
  int64_t available_ = 0;
  double frac_ = 0;
};

// The read step after one pull, steering the deepest session buffer
// (`depth_frames`, in samples) towards 120 ms; 0 leaves the step alone.
double SteerResampleStep(double step, int32_t depth_frames);

}  // namespace velmora::desk
