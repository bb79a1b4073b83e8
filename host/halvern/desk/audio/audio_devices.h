// File: host/halvern/desk/audio/audio_devices.h
//
// The two device seams of desk audio. An `AudioInput` delivers captured
// buffers in their own format, described by `AudioBuffer`; an
// `AudioOutput` pulls playback from a render function on its own thread.
// The PulseAudio devices and the null devices of tests implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace velmora::desk {

// One captured buffer in the source's own format. Interleaved buffers have
// one plane holding frames × channels samples; planar ones a plane per
// channel. Samples are little-endian, `bits` wide, integer (signed) or
// float.
struct AudioBuffer {
  double rate = 0;
  int channels = 0;
  int bits = 0;
  bool is_float = false;
  bool interleaved = true;
  std::vector<std::span<const uint8_t>> planes;
  int64_t frames = 0;
};

class AudioInput {
 public:
  using BufferFn = std::function<void(const AudioBuffer&)>;
  virtual ~AudioInput() = default;
  // Starts delivering buffers to `on_buffer` on the input's own thread.
  virtual halvern::Error Start(BufferFn on_buffer) = 0;
  // Stops; no call of `on_buffer` runs or follows once it returns.
  virtual void Stop() = 0;
};

class AudioOutput {
 public:
  // Fills `frames` frames of 48 kHz planar stereo; runs on the render thread.
  using RenderFn = std::function<void(float* left, float* right, int frames)>;
  virtual ~AudioOutput() = default;
  virtual halvern::Error Start(RenderFn render) = 0;
  // Stops; no call of the render function runs or follows once it returns.
  virtual void Stop() = 0;
};

}  // namespace velmora::desk
